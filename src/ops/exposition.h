// The Prometheus text exposition (format 0.0.4): help and type lines, samples, label values
// and histograms, appended to a page being made.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/decimal.h"

namespace ops {

// "# HELP name help" and "# TYPE name type".
void appendHelp(std::string& out, std::string_view name, std::string_view type,
                std::string_view help);
// "name value".
void appendSample(std::string& out, std::string_view name, uint64_t value);
// A label value with backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view v);
// name_bucket{labels,le="bound"} for each bucket (cumulative), then name_sum (seconds) and
// name_count. buckets: the counts per bucket (not cumulative), one more than bounds (+Inf).
void appendHistogram(std::string& out, std::string_view name, std::string_view labels,
                     std::span<const std::string_view> bounds, std::span<const uint64_t> buckets,
                     uint64_t sumNanos);
// The shortest text that reads back as the number.
void appendSeconds(std::string& out, double seconds);
using codec::appendNumber;

}  // namespace ops
