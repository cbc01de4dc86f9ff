// Values written into JSON files.
#pragma once

#include <string>
#include <string_view>

// The value as one JSON string: quoted, with quotes, backslashes and control characters escaped.
std::string json_quote(std::string_view text);
