// Field tables: a record's members described once each (JSON key, member, whether it is left
// out when empty), and the reading, writing and strict unknown-key check that go by them.
//
// A table is a constexpr array of field<&Record::Member>("key") entries, in the order the
// members are written. How a member's type is read and written is Codec<T>'s; this header
// gives the codecs of texts, integers and instants, and a module adds those of its own types
// by specialising Codec before it builds a table that needs them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/decode.h"
#include "json/instant.h"
#include "json/reader.h"
#include "json/writer.h"

namespace json {

// Reads a value of a member into out and writes one: read(d, v, out, where, key) gets the
// record's path and the member's key, and builds the member's path only for a message.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(Decoder& d, Value v, std::string& out, std::string_view where,
                   std::string_view key) {
    if (v.kind() == Kind::String) {
      out.assign(v.text());
      return true;
    }
    if (v.kind() == Kind::Null) return true;
    return readText(d, v, out, fieldPath(where, key));
  }
  static void write(Writer& w, std::string_view s) { w.string(s); }
};

// Written only (views of texts another record owns).
template <>
struct Codec<std::string_view> {
  static void write(Writer& w, std::string_view s) { w.string(s); }
};

template <>
struct Codec<int64_t> {
  static bool read(Decoder& d, Value v, int64_t& out, std::string_view where,
                   std::string_view key) {
    return readInt64(d, v, out, fieldPath(where, key));
  }
  static void write(Writer& w, int64_t n) { w.int64(n); }
};

template <>
struct Codec<bool> {
  static bool read(Decoder& d, Value v, bool& out, std::string_view where, std::string_view key) {
    if (v.kind() == Kind::True || v.kind() == Kind::False) {
      out = v.kind() == Kind::True;
      return true;
    }
    if (v.kind() == Kind::Null) return true;
    return d.typeError(v, fieldPath(where, key), "bool");
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<Instant> {
  static bool read(Decoder& d, Value v, Instant& out, std::string_view where,
                   std::string_view key) {
    if (v.kind() == Kind::Null) return true;
    if (v.kind() == Kind::String) {
      if (auto t = parseRFC3339(v.text())) {
        out = *t;
        return true;
      }
    }
    return readInstant(d, v, out, fieldPath(where, key));
  }
  static void write(Writer& w, const Instant& t) { w.instant(t); }
};

// Whether a member is left out when it is empty, or always written.
enum class Omit : uint8_t { Never, WhenEmpty };

template <class R>
struct Field {
  std::string_view key;
  Omit omit;
  // Null for a record that is written only.
  bool (*read)(Decoder& d, Value v, R& out, std::string_view where, std::string_view key);
  void (*write)(Writer& w, const R& r);
  bool (*empty)(const R& r);
};

namespace fields_detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Empty: a zero number, an empty text, list or map, an absent optional or one holding an
// empty value.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (IsOptional<T>::value)
    return !v || isEmpty(*v);
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
}

}  // namespace fields_detail

// The table entry of the member that m points to.
template <auto m>
constexpr auto field(std::string_view key, Omit omit = Omit::Never) {
  using R = typename fields_detail::MemberOf<decltype(m)>::Record;
  using T = typename fields_detail::MemberOf<decltype(m)>::Type;
  Field<R> f{key, omit, nullptr, [](Writer& w, const R& r) { Codec<T>::write(w, r.*m); },
             [](const R& r) { return fields_detail::isEmpty(r.*m); }};
  if constexpr (requires(Decoder& d, Value v, T& out) { Codec<T>::read(d, v, out, "", ""); })
    f.read = [](Decoder& d, Value v, R& r, std::string_view where, std::string_view k) {
      return Codec<T>::read(d, v, r.*m, where, k);
    };
  return f;
}

// Two tables as one, a's fields first.
template <class R, size_t N, size_t M>
constexpr std::array<Field<R>, N + M> concat(const std::array<Field<R>, N>& a,
                                             const std::array<Field<R>, M>& b) {
  std::array<Field<R>, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = a[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

// The members of r in table order, into an object the caller opened; a member marked
// Omit::WhenEmpty is left out when empty.
template <class R, size_t N>
void writeFields(Writer& w, const R& r, const std::array<Field<R>, N>& table) {
  for (const Field<R>& f : table) {
    if (f.omit == Omit::WhenEmpty && f.empty(r)) continue;
    w.key(f.key);
    f.write(w, r);
  }
}

// The record as an object of its members.
template <class R, size_t N>
void writeRecord(Writer& w, const R& r, const std::array<Field<R>, N>& table) {
  w.beginObject();
  writeFields(w, r, table);
  w.endObject();
}

// Fills out from the object v, member by member: each key selects its field by the key
// rules (matchField), a key that selects none (or a field that is written only) is d's to
// refuse or skip; a null leaves out as it was.
template <class R, size_t N>
bool readRecord(Decoder& d, Value v, R& out, std::string_view where,
                const std::array<Field<R>, N>& table) {
  return readObject(d, v, where, [&](std::string_view key, Value m) {
    const int i = matchField(key, table, [](const Field<R>& f) { return f.key; });
    if (i < 0 || !table[static_cast<size_t>(i)].read) return d.unknownField(key, m);
    const Field<R>& f = table[static_cast<size_t>(i)];
    return f.read(d, m, out, where, f.key);
  });
}

// Whether key selects a field of the table.
template <class R, size_t N>
bool selectsField(std::string_view key, const std::array<Field<R>, N>& table) {
  return matchField(key, table, [](const Field<R>& f) { return f.key; }) >= 0;
}

}  // namespace json
