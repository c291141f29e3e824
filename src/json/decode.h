// Building blocks for the record decoders: key matching, the strict/lenient rule for
// unknown keys, and typed reads of texts, integers, instants and maps.
//
// Every read follows the same rules: a null leaves the target as it was; a value of the
// wrong kind is an error; the first error is kept and decoding stops.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "json/instant.h"
#include "json/reader.h"

namespace json {

class Decoder {
 public:
  // strict: a key that matches no field of a record is an error ("json: unknown field %q").
  explicit Decoder(bool strict) : strict_(strict) {}

  // The first error (of kind Invalid), or none.
  const error::Result<>& result() const { return result_; }

  // Keeps the first error; always returns false, so callers can `return d.fail(...)`.
  bool fail(std::string message);
  // A type error for a value of the wrong kind at `where` (a field path such as
  // "release.assets.size_bytes"), wanting `want` ("string", "int64", "object", ...).
  bool typeError(Value v, std::string_view where, std::string_view want);
  // A key of a record matched no field. Strict: an error. Lenient: skipped.
  bool unknownField(std::string_view key, Value v);

 private:
  bool strict_;
  error::Result<> result_;
};

// True when key equals name without regard to letter case, as the key rules fold it.
bool equalFold(std::string_view key, std::string_view name);

// Index into fields of the field that key selects (keyOf(field) is its name): the name
// equal to key byte for byte, else the first equal without regard to letter case; -1 when
// none.
template <class Range, class KeyOf>
int matchField(std::string_view key, const Range& fields, KeyOf keyOf) {
  int i = 0;
  for (const auto& f : fields) {
    if (keyOf(f) == key) return i;
    ++i;
  }
  i = 0;
  for (const auto& f : fields) {
    if (equalFold(key, keyOf(f))) return i;
    ++i;
  }
  return -1;
}
inline int matchField(std::string_view key, std::initializer_list<std::string_view> names) {
  return matchField(key, names, [](std::string_view n) { return n; });
}

// The path of field key within the record at where, for messages: "release.assets", or key
// alone at the top.
std::string fieldPath(std::string_view where, std::string_view key);

// Go's %q-like quoting used in messages: double quotes, backslash escapes for quotes,
// backslashes and non-printable characters.
std::string quote(std::string_view s);

bool readText(Decoder& d, Value v, std::string& out, std::string_view where);
// A JSON integer literal within the signed 64-bit range; fractions, exponents, out-of-range
// numbers and non-numbers are errors.
bool readInt64(Decoder& d, Value v, int64_t& out, std::string_view where);
// An RFC 3339 string.
bool readInstant(Decoder& d, Value v, Instant& out, std::string_view where);

// Calls onMember(key, value) for each member of an object, in order, and returns false as
// soon as it does. A null calls nothing; a non-object is a type error.
template <class F>
bool readObject(Decoder& d, Value v, std::string_view where, F&& onMember) {
  if (v.kind() == Kind::Null) return true;
  if (v.kind() != Kind::Object) return d.typeError(v, where, "object");
  for (auto m : v.members())
    if (!onMember(m.key, m.value)) return false;
  return true;
}

// A map of texts (keys free): null leaves out as it was; an object makes out present (kept
// entries stay, members overwrite); a null member value gives "".
template <class Cmp>
bool readTextMap(Decoder& d, Value v, std::optional<std::map<std::string, std::string, Cmp>>& out,
                 std::string_view where) {
  if (v.kind() == Kind::Null) return true;
  if (v.kind() != Kind::Object) return d.typeError(v, where, "object");
  if (!out) out.emplace();
  for (auto m : v.members()) {
    std::string val;
    if (!readText(d, m.value, val, where)) return false;
    (*out)[std::string(m.key)] = std::move(val);
  }
  return true;
}

}  // namespace json
