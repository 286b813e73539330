// Fields of a text line the way awk splits them with its default separator,
// for the outputs and files the programs read a column from.
#pragma once

#include <string_view>

// The n-th field (from 1) of a line split at runs of blanks, leading blanks
// skipped, as awk's $n; empty when there is none.
std::string_view nth_field(std::string_view line, int n);
