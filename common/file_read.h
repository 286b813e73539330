// Kept only for console/, which still includes this name: reading files is in
// text_file.h, the FILE* and glob holders in file_handles.h. Remove once
// console/ includes those.
#pragma once

#include "file_handles.h"
#include "text_file.h"
