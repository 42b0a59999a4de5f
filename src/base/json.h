// The one part of writing JSON that needs more than a format: a text as a
// JSON string. On DOS it runs in the library segment, beside the streams.
#pragma once

#include <cstdio>

// Writes value as a quoted JSON string, or null for none or an empty one.
// Bytes that are no UTF-8 (a DOS code page's letters) stand as the
// characters of their values.
void json_text(FILE* out, const char* value);
