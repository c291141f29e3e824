/*
 * Appends metric text straight to the caller's string, so successive calls build one page in call
 * order. Only appendLabelValue escapes; names, help texts and finished label lists are copied as
 * given, so a caller escapes label values before handing a list to appendHistogram.
 */
#include "ops/exposition.h"

#include <charconv>

namespace ops {

void appendHelp(std::string& out, std::string_view name, std::string_view type,
                std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void appendSeconds(std::string& out, double seconds) {
  char text[32];
  // With no precision given, to_chars writes the shortest form that reads back exactly, at most 24
  // characters for a double, so it fits in text.
  out.append(text, std::to_chars(text, text + sizeof text, seconds).ptr);
}

void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void appendHistogram(std::string& out, std::string_view name, std::string_view labels,
                     std::span<const std::string_view> bounds, std::span<const uint64_t> buckets,
                     uint64_t sumNanos) {
  // Running sum that makes the counts cumulative: buckets 2, 0, 3 print 2, 2, 5, and _count then
  // prints the same 5 as +Inf.
  uint64_t total = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    total += buckets[i];
    out += name;
    out += "_bucket{";
    out += labels;
    if (!labels.empty()) out += ',';
    out += "le=\"";
    out += i < bounds.size() ? bounds[i] : "+Inf";
    out += "\"} ";
    appendNumber(out, total);
    out += '\n';
  }
  auto tail = [&](std::string_view suffix) {
    out += name;
    out += suffix;
    if (!labels.empty()) {
      out += '{';
      out += labels;
      out += '}';
    }
    out += ' ';
  };
  tail("_sum");
  appendSeconds(out, static_cast<double>(sumNanos) / 1e9);
  out += '\n';
  tail("_count");
  appendNumber(out, total);
  out += '\n';
}

void appendSample(std::string& out, std::string_view name, uint64_t value) {
  out += name;
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

}  // namespace ops
