/*
 * Turns the JSON text of a tokens file into a set of tokens, and answers what is asked of them
 * later: which token has this digest, has it expired, does its scope hold the change. The parsed
 * text goes entry by entry through readToken and then TokenSet::add, which keeps ids and digests
 * unique. The first fault ends the read, so a caller gets the whole set or an error. Faults inside
 * a token are worded without its name; parse and parseToken put the name in front, since only they
 * know the entry's place.
 */
#include "auth/tokens.h"

#include <openssl/crypto.h>

#include "codec/hex.h"
#include "json/reader.h"
#include "store/files.h"

namespace auth {

namespace {

using error::fail;
using error::Kind;

// Indexed by the value of Action, so the order must follow the enum. The index is also the bit
// readActions sets: "config" is at 2 and gives 1 << 2 = 4.
constexpr std::string_view kActionNames[] = {"publish", "catalogue", "config", "read"};

// "token \"id\"" when the id is usable, else "token N" (1-based place in the list; none
// for a token alone).
std::string tokenName(std::string_view id, size_t place) {
  // An id that breaks the rules is not echoed; the place stands in for it.
  if (validId(id)) return "token \"" + std::string(id) + "\"";
  return place == 0 ? "token" : "token " + std::to_string(place);
}

// "unknown member \"key\"": a long key is not quoted, since it might be a pasted secret or
// digest.
std::unexpected<error::Error> unknownMember(std::string_view key) {
  // A sha256 value typed as a key has 64 digits, so it falls on this side and only its length is
  // told.
  if (key.size() > 32)
    return fail(Kind::Invalid, "unknown member (of " + std::to_string(key.size()) + " bytes)");
  return fail(Kind::Invalid, "unknown member \"" + std::string(key) + "\"");
}

error::Result<Scope> readScope(json::Value v, std::string_view member) {
  if (v.kind() != json::Kind::Array)
    return fail(Kind::Invalid, std::string(member) + " must be a list of names");
  // An empty list would leave all false with no patterns, a scope that allows nothing, while
  // leaving the member out keeps Scope's default of everything.
  if (v.size() == 0)
    return fail(Kind::Invalid, std::string(member) + " must not be empty (leave it out for all)");
  Scope s;
  // allows looks at all first, so the default true has to go before the patterns can restrict
  // anything.
  s.all = false;
  for (json::Value e : v.elements()) {
    if (e.kind() != json::Kind::String || e.text().empty())
      return fail(Kind::Invalid, std::string(member) + " must hold names");
    std::string_view p = e.text();
    // Without a star, find gives npos, the largest size_t, which is not below size - 1. "ab*"
    // gives 2 < 2 and passes; "a*b" gives 1 < 2 and is refused. The check for empty text above
    // keeps size - 1 from wrapping.
    if (p.find('*') < p.size() - 1)
      return fail(Kind::Invalid, std::string(member) + ": \"*\" may only end a name");
    // The loop goes on after a lone "*", so the names after it are still checked.
    if (p == "*") s.all = true;
    s.patterns.emplace_back(p);
  }
  if (s.all) s.patterns.clear();
  return s;
}

error::Result<uint8_t> readActions(json::Value v) {
  if (v.kind() != json::Kind::Array || v.size() == 0)
    return fail(Kind::Invalid, "actions must be a list of publish, catalogue, config, read");
  uint8_t bits = 0;
  for (json::Value e : v.elements()) {
    size_t i = 0;
    // An entry that is not a string matches no name, runs i to the end and gets the same error as
    // an unknown word.
    while (i < std::size(kActionNames) &&
           !(e.kind() == json::Kind::String && e.text() == kActionNames[i]))
      i++;
    if (i == std::size(kActionNames))
      return fail(Kind::Invalid, "actions: unknown action (want publish, catalogue, config, read)");
    // A repeated action sets the same bit again and changes nothing. ["publish","config"] gives 1
    // | 4 = 5.
    bits |= static_cast<uint8_t>(1u << i);
  }
  return bits;
}

// 64 lower-case hex digits into d.
bool readDigest(std::string_view text, Digest& d) {
  // Upper-case A to F are turned into a failure before hexValue is asked, so a digest has one
  // accepted spelling.
  auto digit = [](char c) { return c >= 'A' && c <= 'F' ? -1 : codec::hexValue(c); };
  // The length is settled first, so the pairs read below stay inside the text.
  if (text.size() != 64) return false;
  for (size_t i = 0; i < Digest::kSize; i++) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit of a pair is the high half: "af" gives 10 << 4 | 15 = 175. A failure at a
    // later pair leaves d partly written, so d counts only when the result is true.
    d.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// One token object; errors name no token (the caller does).
error::Result<Token> readToken(json::Value v) {
  if (v.kind() != json::Kind::Object) return fail(Kind::Invalid, "must be an object");
  Token t;
  bool hasId = false, hasDigest = false;
  for (auto [key, value] : v.members()) {
    if (key == "id") {
      if (value.kind() != json::Kind::String || !validId(value.text()))
        return fail(Kind::Invalid, "id must be 1 to 64 of A-Z a-z 0-9 . _ -");
      t.id = value.text();
      hasId = true;
    } else if (key == "sha256") {
      if (value.kind() != json::Kind::String || !readDigest(value.text(), t.sha256))
        return fail(Kind::Invalid, "sha256 must be 64 lower-case hex digits");
      hasDigest = true;
    } else if (key == "products" || key == "channels") {
      auto s = readScope(value, key);
      if (!s) return std::unexpected(s.error());
      (key == "products" ? t.products : t.channels) = std::move(*s);
    } else if (key == "actions") {
      auto a = readActions(value);
      if (!a) return std::unexpected(a.error());
      t.actions = *a;
    } else if (key == "expires") {
      // Both arms must have the same type, hence the spelled-out Result; either failure then ends
      // in the one message below.
      auto at = value.kind() == json::Kind::String
                    ? json::parseRFC3339(value.text())
                    : error::Result<json::Instant>(fail(Kind::Invalid, "not a string"));
      if (!at) return fail(Kind::Invalid, "expires must be an RFC 3339 instant");
      t.expires = *at;
    } else {
      return unknownMember(key);
    }
  }
  // Only id and sha256 are required. Members left out keep Token's defaults: all products, all
  // channels, all actions and no expiry.
  if (!hasId) return fail(Kind::Invalid, "id is missing");
  if (!hasDigest) return fail(Kind::Invalid, "sha256 is missing");
  return t;
}

// The id member's text, when there is one, for naming a token whose other members are wrong.
std::string_view idOf(json::Value v) {
  // The text is given back unchecked, since tokenName decides whether it can be shown. It is a
  // view, so the parsed document must outlive its use.
  for (auto [key, value] : v.members())
    if (key == "id" && value.kind() == json::Kind::String) return value.text();
  return {};
}

}  // namespace

std::string_view actionName(Action a) { return kActionNames[static_cast<size_t>(a)]; }

Digest digestOf(std::string_view secret) { return digest::sha256(secret); }

bool validId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
  for (char c : id)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

bool Scope::allows(std::string_view name) const {
  if (all) return true;
  for (std::string_view p : patterns) {
    // The star is cut off and the rest compared as a prefix: "app*" allows "app" and "apple",
    // while "app" allows only itself.
    if (p.ends_with('*') ? name.starts_with(p.substr(0, p.size() - 1)) : name == p) return true;
  }
  return false;
}

// The expiry instant itself already counts as expired. With an expiry at 100 s and 0 ns, 99 s and
// 999999999 ns still passes and 100 s and 0 ns does not.
bool Token::expiredAt(const json::Instant& now) const {
  if (!expires) return false;
  return expires->seconds < now.seconds ||
         (expires->seconds == now.seconds && expires->nanos <= now.nanos);
}

bool Token::may(Action action, std::string_view product,
                std::optional<std::string_view> channel) const {
  // With actions 5 (publish and config), Read tests 1 << 3 = 8, and 5 & 8 is 0, so it is refused.
  if ((actions & (1u << static_cast<unsigned>(action))) == 0) return false;
  if (!products.allows(product)) return false;
  // Without a channel in the route, the action and the product alone decide.
  return !channel || channels.allows(*channel);
}

std::string scopeRefusal(const Token& t, Action action, std::string_view product,
                         std::optional<std::string_view> channel) {
  std::string m = "token ";
  m += t.id;
  m += " may not ";
  m += actionName(action);
  m += ' ';
  m += product;
  if (channel) {
    m += '/';
    m += *channel;
  }
  return m;
}

error::Result<Token> parseToken(std::string_view objectText) {
  auto doc = json::parseWhole(objectText);
  if (!doc) return fail(Kind::Invalid, "not JSON: " + doc.error().message);
  auto t = readToken(doc->root());
  if (!t) return fail(Kind::Invalid, tokenName(idOf(doc->root()), 0) + ": " + t.error().message);
  return t;
}

error::Result<TokenSet> TokenSet::parse(std::string_view text) {
  auto doc = json::parseWhole(text);
  if (!doc) return fail(Kind::Invalid, "not JSON: " + doc.error().message);
  json::Value root = doc->root();
  if (root.kind() != json::Kind::Object)
    return fail(Kind::Invalid, "want an object {\"tokens\":[...]}");
  std::optional<json::Value> list;
  for (auto [key, value] : root.members()) {
    if (key != "tokens") return unknownMember(key);
    list = value;
  }
  // A missing "tokens" member ends here too, as list is then unset. An empty list passes and gives
  // an empty set.
  if (!list || list->kind() != json::Kind::Array)
    return fail(Kind::Invalid, "want a list of tokens under \"tokens\"");
  TokenSet set;
  size_t place = 0;
  for (json::Value v : list->elements()) {
    place++;
    auto t = readToken(v);
    if (!t) return fail(Kind::Invalid, tokenName(idOf(v), place) + ": " + t.error().message);
    // The token has been moved into add by now, so its name for the error is taken from the JSON
    // value again.
    if (auto added = set.add(std::move(*t)); !added)
      return fail(Kind::Invalid, tokenName(idOf(v), place) + ": " + added.error().message);
  }
  return set;
}

error::Result<TokenSet> TokenSet::load(const std::string& path) {
  auto text = store::readFile(path);
  if (!text) return std::unexpected(text.error());
  auto set = parse(*text);
  // A fault in the text keeps its kind and gains the path; a failed read is passed on above as
  // readFile gave it.
  if (!set) return fail(set.error().kind, path + ": " + set.error().message);
  return set;
}

// Both checks run against all held tokens before anything is stored, so a refusal leaves the set
// as it was. Unique digests are what lets find have a single answer.
error::Result<> TokenSet::add(Token t) {
  for (const Token& held : tokens_) {
    if (held.id == t.id) return fail(Kind::Invalid, "duplicate id");
    if (CRYPTO_memcmp(held.sha256.bytes, t.sha256.bytes, Digest::kSize) == 0)
      return fail(Kind::Invalid, "same sha256 as token \"" + held.id + "\"");
  }
  tokens_.push_back(std::move(t));
  return {};
}

// The pointer leads into the set's vector, so a later add, or the end of the set, can leave it
// dangling.
const Token* TokenSet::find(const Digest& d) const {
  const Token* found = nullptr;
  for (const Token& t : tokens_) {
    // There is no early exit on a match, which would make the time depend on the token's place in
    // the list.
    if (CRYPTO_memcmp(t.sha256.bytes, d.bytes, Digest::kSize) == 0) found = &t;
  }
  return found;
}

}  // namespace auth
