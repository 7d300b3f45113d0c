#include "core/json.h"
#include "core/json_dom.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include <simdjson.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vyr::json {

// ---- Object -----------------------------------------------------------------

namespace {
template <class Members>
auto lower(Members& m, std::string_view key) {
  return std::lower_bound(m.begin(), m.end(), key,
                          [](const Member& a, std::string_view k) { return std::string_view(a.first) < k; });
}
}  // namespace

const Value* Object::find(std::string_view key) const {
  auto it = lower(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::set(std::string key, Value value) {
  // Members usually arrive in order (parsed text, builders writing sorted
  // keys), so appending is the common case.
  if (members_.empty() || members_.back().first < key) {
    members_.emplace_back(std::move(key), std::move(value));
    return members_.back().second;
  }
  auto it = lower(members_, key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.emplace(it, std::move(key), std::move(value))->second;
}

namespace {

// A key's first eight bytes as a big-endian number, zeros past its end: keys
// whose prefixes differ compare as these numbers do, so most comparisons
// while members are put in order take no call to memcmp.
uint64_t key_prefix(std::string_view key) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, key.data(), std::min<size_t>(key.size(), 8));
  uint64_t p = 0;
  for (unsigned char b : bytes) p = (p << 8) | b;
  return p;
}

}  // namespace

Object Object::from_members(std::vector<Member> members) {
  Object o;
  const size_t n = members.size();
  // Positions are sorted, not members: a member (a string and a value) is
  // moved once, into its place, however the keys arrive. Equal keys stay in
  // arrival order, and the last of them is kept, as if each had been set in
  // turn.
  struct Slot {
    uint64_t prefix;
    uint32_t index;
  };
  constexpr size_t ON_STACK = 32;
  Slot stack_slots[ON_STACK];
  std::vector<Slot> heap_slots;
  Slot* slots = stack_slots;
  if (n > ON_STACK) {
    heap_slots.resize(n);
    slots = heap_slots.data();
  }
  for (uint32_t i = 0; i < n; ++i) slots[i] = {key_prefix(members[i].first), i};
  // -1, 0 or 1 as the keys compare (ties on the prefix compare in full).
  const auto compare = [&](const Slot& a, const Slot& b) -> int {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    const int c = members[a.index].first.compare(members[b.index].first);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  };
  // Members usually come in order from text written by a canonical writer:
  // then they are taken as they are.
  bool in_order = true;
  for (size_t k = 1; k < n && in_order; ++k) in_order = compare(slots[k - 1], slots[k]) < 0;
  if (in_order) {
    o.members_ = std::move(members);
    return o;
  }
  std::sort(slots, slots + n, [&](const Slot& a, const Slot& b) {
    const int c = compare(a, b);
    return c < 0 || (c == 0 && a.index < b.index);
  });
  o.members_.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 < n && compare(slots[k + 1], slots[k]) == 0) continue;
    o.members_.push_back(std::move(members[slots[k].index]));
  }
  return o;
}

bool Object::erase(std::string_view key) {
  auto it = lower(members_, key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// ---- Value ------------------------------------------------------------------

Value::Value(int64_t i) {
  if (i >= 0)
    v_ = static_cast<uint64_t>(i);
  else
    v_ = i;
}

double Value::to_double() const {
  switch (type()) {
    case Type::UInt: return static_cast<double>(as_uint());
    case Type::Int: return static_cast<double>(as_int());
    case Type::Double: return as_double();
    default: return 0.0;
  }
}

const Value* Value::get(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

const std::string* Value::get_string(std::string_view key) const {
  const Value* v = get(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// ---- Reader -----------------------------------------------------------------

// Builds our values from simdjson's, each written straight into its place
// in the parent (no temporary Value is moved in and destroyed).
class Reader {
 public:
  // Nesting: the document root counts as depth 0, each array or object one
  // level; MAX_DEPTH levels are accepted.
  static bool convert(simdjson::dom::element el, int depth, Value& out) {
    using simdjson::dom::element_type;
    switch (el.type()) {
      case element_type::ARRAY: {
        if (depth >= MAX_DEPTH) return false;
        const simdjson::dom::array items = el.get_array().value_unsafe();
        Array& arr = out.v_.emplace<Array>();
        arr.reserve(items.size());
        for (simdjson::dom::element child : items) {
          if (!convert(child, depth + 1, arr.emplace_back())) return false;
        }
        return true;
      }
      case element_type::OBJECT: {
        if (depth >= MAX_DEPTH) return false;
        const simdjson::dom::object members = el.get_object().value_unsafe();
        std::vector<Member> read;
        read.reserve(members.size());
        for (simdjson::dom::key_value_pair kv : members) {
          Member& m = read.emplace_back(std::piecewise_construct, std::forward_as_tuple(kv.key), std::forward_as_tuple());
          if (!convert(kv.value, depth + 1, m.second)) return false;
        }
        out.v_.emplace<Object>(Object::from_members(std::move(read)));
        return true;
      }
      case element_type::INT64: {
        const int64_t i = el.get_int64().value_unsafe();
        if (i >= 0) {
          out.v_.emplace<uint64_t>(static_cast<uint64_t>(i));
        } else {
          out.v_.emplace<int64_t>(i);
        }
        return true;
      }
      case element_type::UINT64: out.v_.emplace<uint64_t>(el.get_uint64().value_unsafe()); return true;
      case element_type::DOUBLE: {
        double d = el.get_double().value_unsafe();
        if (!std::isfinite(d)) return false;
        out.v_.emplace<double>(d);
        return true;
      }
      case element_type::STRING: out.v_.emplace<std::string>(el.get_string().value_unsafe()); return true;
      case element_type::BOOL: out.v_.emplace<bool>(el.get_bool().value_unsafe()); return true;
      case element_type::NULL_VALUE: out.v_.emplace<std::monostate>(); return true;
    }
    return false;
  }
};

namespace {

// simdjson accepts a lone low surrogate escape (\uDC00) and writes it out as
// WTF-8; such text is not JSON we want to carry. Its UTF-8 encoding is
// ED B0..BF xx, which valid UTF-8 never contains.
bool has_surrogate_bytes(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0)
      return true;
  return false;
}

bool strings_clean(const Value& v) {
  switch (v.type()) {
    case Value::Type::String: return !has_surrogate_bytes(v.as_string());
    case Value::Type::Array:
      for (const Value& e : v.as_array())
        if (!strings_clean(e)) return false;
      return true;
    case Value::Type::Object:
      for (const auto& [k, e] : v.as_object())
        if (has_surrogate_bytes(k) || !strings_clean(e)) return false;
      return true;
    default: return true;
  }
}

// simdjson refuses integers beyond 64 bits (as a number error); JSON allows them and we read
// them as the nearest double. Rewrites every such integer token (outside
// strings) with a ".0" fraction so that it parses as a double.
bool fits_64_bits(std::string_view digits) {
  const bool neg = !digits.empty() && digits[0] == '-';
  if (neg) digits.remove_prefix(1);
  const std::string_view limit = neg ? "9223372036854775808" : "18446744073709551615";
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

std::string widen_big_integers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) out.push_back(text[++i]);
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      // The whole number token: sign, integer digits, then any fraction or
      // exponent, which keep the token a double and are copied as they are.
      size_t j = i + (c == '-' ? 1 : 0);
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      const size_t int_end = j;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.' ||
                                 text[j] == 'e' || text[j] == 'E' || text[j] == '+' || text[j] == '-'))
        ++j;
      out.append(text.substr(i, j - i));
      if (j == int_end && !fits_64_bits(text.substr(i, j - i))) out += ".0";
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Each thread parses with its own parser, reused from text to text.
simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// Returns the parser's buffers to the allocator after an unusually large
// document, so one huge page does not pin memory in every worker.
void trim_thread_parser() {
  simdjson::dom::parser& parser = thread_parser();
  if (parser.capacity() > (size_t{8} << 20)) parser = simdjson::dom::parser();
}

// The root `parse_bytes(data, size)` gives for `text`, read again with its
// integers beyond 64 bits widened to doubles when it fails on a number.
template <class ParseBytes>
simdjson::simdjson_result<simdjson::dom::element> parse_widening(std::string_view text, ParseBytes parse_bytes) {
  if (text.data() == nullptr) text = std::string_view("", 0);  // the parser copies from it
  // simdjson needs SIMDJSON_PADDING readable bytes past the end; it copies the
  // text into its own padded buffer when the input might not have them.
  auto root = parse_bytes(text.data(), text.size());
  if (root.error() == simdjson::NUMBER_ERROR) {
    const std::string widened = widen_big_integers(text);
    if (widened.size() != text.size()) root = parse_bytes(widened.data(), widened.size());
  }
  return root;
}

// Whether the reader accepts what simdjson parsed: nesting within MAX_DEPTH,
// finite numbers, and, when `check_strings`, no surrogate in a key or string.
// The same tests the reader and strings_clean make, without building values.
bool acceptable(simdjson::dom::element el, int depth, bool check_strings) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    case element_type::ARRAY:
      if (depth >= MAX_DEPTH) return false;
      for (const simdjson::dom::array items = el.get_array().value_unsafe(); simdjson::dom::element child : items)
        if (!acceptable(child, depth + 1, check_strings)) return false;
      return true;
    case element_type::OBJECT:
      if (depth >= MAX_DEPTH) return false;
      for (const simdjson::dom::object members = el.get_object().value_unsafe();
           simdjson::dom::key_value_pair kv : members) {
        if (check_strings && has_surrogate_bytes(kv.key)) return false;
        if (!acceptable(kv.value, depth + 1, check_strings)) return false;
      }
      return true;
    case element_type::DOUBLE: return std::isfinite(el.get_double().value_unsafe());
    case element_type::STRING: return !check_strings || !has_surrogate_bytes(el.get_string().value_unsafe());
    default: return true;
  }
}

// Surrogates can only come from escapes; texts without one skip the scan.
bool may_hold_surrogates(std::string_view text) { return text.find("\\u") != std::string_view::npos; }

}  // namespace

std::optional<Value> parse(std::string_view text) {
  simdjson::dom::parser& parser = thread_parser();
  auto root = parse_widening(text, [&](const char* data, size_t size) { return parser.parse(data, size, true); });
  if (root.error()) return std::nullopt;
  Value out;
  if (!Reader::convert(root.value_unsafe(), 0, out)) return std::nullopt;
  if (may_hold_surrogates(text) && !strings_clean(out)) return std::nullopt;
  trim_thread_parser();
  return out;
}

// ---- Document and Node ------------------------------------------------------

Document::Document(std::unique_ptr<simdjson::dom::document> doc) : doc_(std::move(doc)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

// A copy of a parsed document in buffers of the size it uses. The parser
// sizes a document for the worst case, about ten bytes per byte of text,
// while a catalogue array uses a tenth of that; kept documents are copied
// down so that results waiting for their fold hold only what they use. The
// extent comes from the tape: its first entry gives its length, and each
// string entry the place of its bytes (a 32-bit length, the bytes, a NUL).
// That layout is the library's own, not its public interface, and the wheel
// links the system's library: core_test's SimdjsonTapeLayoutIsTheOneCompactCopyReads
// pins each of these facts and fails on a library that changed them.
std::unique_ptr<simdjson::dom::document> compact_copy(const simdjson::dom::document& parsed) {
  constexpr uint64_t PAYLOAD = simdjson::internal::JSON_VALUE_MASK;
  const uint64_t* tape = parsed.tape.get();
  // The root entry holds the index just past the closing root entry.
  const auto tape_len = static_cast<size_t>(tape[0] & PAYLOAD);
  size_t string_len = 0;
  for (size_t i = 0; i < tape_len; ++i) {
    const auto type = static_cast<char>(tape[i] >> 56);
    if (type == '"') {
      const auto at = static_cast<size_t>(tape[i] & PAYLOAD);
      uint32_t len;
      std::memcpy(&len, parsed.string_buf.get() + at, sizeof len);
      string_len = std::max(string_len, at + sizeof len + len + 1);
    } else if (type == 'l' || type == 'u' || type == 'd') {
      ++i;  // a number's value fills the next word
    }
  }
  auto doc = std::make_unique<simdjson::dom::document>();
  doc->tape = std::make_unique_for_overwrite<uint64_t[]>(tape_len);
  std::memcpy(doc->tape.get(), tape, tape_len * sizeof(uint64_t));
  doc->string_buf = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(string_len, 1));
  if (string_len > 0) std::memcpy(doc->string_buf.get(), parsed.string_buf.get(), string_len);
  return doc;
}

}  // namespace

std::optional<Document> Document::parse(std::string_view text) {
  simdjson::dom::parser& parser = thread_parser();
  // Parsed into this thread's document, reused from text to text, then
  // copied down.
  thread_local simdjson::dom::document scratch;
  auto root = parse_widening(
      text, [&](const char* data, size_t size) { return parser.parse_into_document(scratch, data, size, true); });
  if (root.error() || !acceptable(root.value_unsafe(), 0, may_hold_surrogates(text))) return std::nullopt;
  std::optional<Document> out(Document(compact_copy(scratch)));
  trim_thread_parser();
  if (scratch.capacity() > (size_t{8} << 20)) scratch = simdjson::dom::document();
  return out;
}

Value::Type Node::type() const {
  using simdjson::dom::element_type;
  switch (element_.type()) {
    case element_type::ARRAY: return Value::Type::Array;
    case element_type::OBJECT: return Value::Type::Object;
    case element_type::INT64: return element_.get_int64().value_unsafe() >= 0 ? Value::Type::UInt : Value::Type::Int;
    case element_type::UINT64: return Value::Type::UInt;
    case element_type::DOUBLE: return Value::Type::Double;
    case element_type::STRING: return Value::Type::String;
    case element_type::BOOL: return Value::Type::Bool;
    case element_type::NULL_VALUE: return Value::Type::Null;
  }
  return Value::Type::Null;
}

bool Node::empty() const {
  if (is_array()) {
    const simdjson::dom::array a = element_.get_array().value_unsafe();
    return a.begin() == a.end();
  }
  if (is_object()) {
    const simdjson::dom::object o = element_.get_object().value_unsafe();
    return o.begin() == o.end();
  }
  return false;
}

std::optional<Node> Node::get(std::string_view key) const {
  std::optional<Node> found;
  for_each_member([&](std::string_view k, Node v) {
    if (k == key) found = v;
  });
  return found;
}

Value Node::to_value() const {
  // The document was checked whole when parsed, so its parts convert.
  Value out;
  const bool converted = Reader::convert(element_, 0, out);
  (void)converted;
  return out;
}

namespace {

void write_element(simdjson::dom::element el, std::string& out);

// The members of an object in key byte order, the last of equal keys kept,
// each written with the overrides' members merged in as write_merged says.
void write_object(simdjson::dom::element el, const Object* overrides, std::string& out) {
  struct Slot {
    uint64_t prefix;
    uint32_t index;
    std::string_view key;
    simdjson::dom::element value;
  };
  constexpr size_t ON_STACK = 32;
  Slot stack_slots[ON_STACK];
  std::vector<Slot> heap_slots;
  Slot* slots = stack_slots;
  size_t n = 0;
  if (el.type() == simdjson::dom::element_type::OBJECT) {
    // Members are counted as they come: the parser's own count saturates.
    const simdjson::dom::object members = el.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair kv : members) {
      const Slot slot{key_prefix(kv.key), static_cast<uint32_t>(n), kv.key, kv.value};
      if (n < ON_STACK) {
        stack_slots[n] = slot;
      } else {
        if (n == ON_STACK) heap_slots.assign(stack_slots, stack_slots + ON_STACK);
        heap_slots.push_back(slot);
      }
      ++n;
    }
    if (n > ON_STACK) slots = heap_slots.data();
  }
  const auto compare = [](const Slot& a, const Slot& b) -> int {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    const int c = a.key.compare(b.key);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  };
  bool in_order = true;
  for (size_t k = 1; k < n && in_order; ++k) in_order = compare(slots[k - 1], slots[k]) < 0;
  if (!in_order) {
    std::sort(slots, slots + n, [&](const Slot& a, const Slot& b) {
      const int c = compare(a, b);
      return c < 0 || (c == 0 && a.index < b.index);
    });
  }
  static const Object NO_MEMBERS;
  if (overrides == nullptr) overrides = &NO_MEMBERS;
  out.push_back('{');
  auto b = overrides->begin();
  bool first = true;
  const auto separate = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  for (size_t k = 0; k < n; ++k) {
    // Of equal keys the last one stays, as the reader keeps it.
    if (!in_order && k + 1 < n && compare(slots[k + 1], slots[k]) == 0) continue;
    const std::string_view key = slots[k].key;
    for (; b != overrides->end() && std::string_view(b->first) < key; ++b) {
      separate();
      write_string(b->first, out);
      out.push_back(':');
      write(b->second, out);
    }
    separate();
    if (b != overrides->end() && b->first == key) {
      write_string(b->first, out);
      out.push_back(':');
      write(b->second, out);
      ++b;
      continue;
    }
    write_string(key, out);
    out.push_back(':');
    write_element(slots[k].value, out);
  }
  for (; b != overrides->end(); ++b) {
    separate();
    write_string(b->first, out);
    out.push_back(':');
    write(b->second, out);
  }
  out.push_back('}');
}

void write_element(simdjson::dom::element el, std::string& out) {
  using simdjson::dom::element_type;
  switch (el.type()) {
    case element_type::NULL_VALUE: out += "null"; return;
    case element_type::BOOL: out += el.get_bool().value_unsafe() ? "true" : "false"; return;
    case element_type::INT64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, el.get_int64().value_unsafe());
      out.append(buf, r.ptr);
      return;
    }
    case element_type::UINT64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, el.get_uint64().value_unsafe());
      out.append(buf, r.ptr);
      return;
    }
    case element_type::DOUBLE: write_double(el.get_double().value_unsafe(), out); return;
    case element_type::STRING: write_string(el.get_string().value_unsafe(), out); return;
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (const simdjson::dom::array items = el.get_array().value_unsafe(); simdjson::dom::element e : items) {
        if (!first) out.push_back(',');
        first = false;
        write_element(e, out);
      }
      out.push_back(']');
      return;
    }
    case element_type::OBJECT: write_object(el, nullptr, out); return;
  }
}

}  // namespace

void write(Node n, std::string& out) { write_element(n.element(), out); }

void write_merged(Node base, const Object& overrides, std::string& out) {
  write_object(base.element(), &overrides, out);
}

// ---- Writer -----------------------------------------------------------------

namespace {

#ifdef __SSE2__
// Bit k set when byte k of `v` must be escaped in a JSON string: '"', '\\'
// or a control character.
inline unsigned escape_mask(__m128i v) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  // Unsigned v <= 0x1F exactly when max(v, 0x1F) == 0x1F.
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The position of the first byte at or after `i` that a JSON string must
// escape ('"', '\\' or a control character), or s.size(). Most texts need
// no escape at all, so they are scanned sixteen bytes at a time; the last
// few bytes too, copied into a block padded with a byte that needs none,
// since most texts written are keys and short values that would otherwise
// be read one byte at a time.
size_t next_escape(std::string_view s, size_t i) {
#ifdef __SSE2__
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    if (const unsigned mask = escape_mask(v); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  if (i < s.size()) {
    alignas(16) char tail[16];
    std::memset(tail, 'a', sizeof tail);
    std::memcpy(tail, s.data() + i, s.size() - i);
    const unsigned mask = escape_mask(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
    return mask != 0 ? i + static_cast<size_t>(__builtin_ctz(mask)) : s.size();
  }
  return s.size();
#else
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return s.size();
#endif
}

}  // namespace

void write_string(std::string_view s, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  const size_t first = next_escape(s, 0);
  if (first == s.size()) {
    // Nothing to escape, the common case: one growth, one copy.
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* d = out.data() + at;
    d[0] = '"';
    if (!s.empty()) std::memcpy(d + 1, s.data(), s.size());
    d[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  size_t start = 0;
  for (size_t i = first; i < s.size(); i = next_escape(s, start)) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+07", then
  // laid out: plain decimal for 1e-5 <= |d| < 1e16, exponent form otherwise.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  if (neg) out.push_back('-');
  const int len = static_cast<int>(digits.size());
  const int point = exp + 1;  // position of the decimal point within digits
  if (point > 0 && point <= 16) {
    if (len <= point) {
      out += digits;
      out.append(static_cast<size_t>(point - len), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(point), std::string::npos);
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(exp);
  }
}

void write(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Type::UInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_uint());
      out.append(buf, r.ptr);
      break;
    }
    case Value::Type::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      break;
    }
    case Value::Type::Double: write_double(v.as_double(), out); break;
    case Value::Type::String: write_string(v.as_string(), out); break;
    case Value::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(e, out);
      }
      out.push_back(']');
      break;
    }
    case Value::Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(k, out);
        out.push_back(':');
        write(e, out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_text(const Value& v) {
  std::string out;
  write(v, out);
  return out;
}

}  // namespace vyr::json
