// The service's log: one line at a time on standard error, each prefixed with the local date
// and time. Lines from several threads never interleave.
#pragma once

#include <string_view>

namespace logging {

void logLine(std::string_view text);

}  // namespace logging
