// Kept only for console/, which still includes this name; the functions live
// in utf8.h. Remove once console/ includes utf8.h.
#pragma once

#include "utf8.h"
