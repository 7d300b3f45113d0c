#include "query/props.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_locate.h"
#include "core/json_scan.h"
#include "core/utf8.h"
#include "query/format.h"

namespace vyr::query {

namespace {

using json::is_digit;
using json::locatable_name;
using json::locate_members;
using json::MemberSpan;
using json::RawType;
using json::Scanner;
using json::to_double;
using json::unescape;

// The keys whose member positions are recorded when a node is first read;
// a query naming more keys than this answers the rest by a scan of the
// already validated text, so a hostile query cannot multiply the cache size.
constexpr size_t MAX_INDEXED_KEYS = 16;

// Where one member's value lies in the node's text: a number's token, an
// array's text, a string's content between its quotes, or (decoded) the index
// of the unescaped text in the cache's decoded list.
struct Loc {
  uint32_t off = 0;
  uint32_t len = 0;
  RawType type = RawType::Absent;
  bool decoded = false;
  // A number is kept decoded (`is_int` tells an int64 from a double held in
  // `bits`): a sort key read again after the scan moved on must not go back
  // to memory the scan has long left.
  bool is_int = false;
  uint64_t bits = 0;
};

enum class Verdict : uint8_t { NotJson, NotObject, Object };

// A validated JSON number token: Int when it is an integer within the signed
// 64-bit range, else the nearest Float.
void number_view(std::string_view tok, PropView& out) {
  bool integral = true;
  for (char c : tok) integral = integral && c != '.' && c != 'e' && c != 'E';
  if (integral) {
    int64_t i = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), i);
    if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) {
      out.kind = PropView::Kind::Int;
      out.i = i;
      return;
    }
  }
  out.kind = PropView::Kind::Float;
  out.f = to_double(tok);
}


bool is_price(std::string_view key) { return key == "price"; }

// A JSON string found under `key`, typed: "price" stays text, numeric forms
// become numbers.
void typed_text(std::string_view key, std::string_view text, PropView& out) {
  if (!is_price(key) && has_numeric_form(text)) {
    number_view(text, out);
    return;
  }
  out.kind = PropView::Kind::Str;
  out.s = text;
}

Value owned(const PropView& v) {
  switch (v.kind) {
    case PropView::Kind::Bool: return Value(v.b);
    case PropView::Kind::Int: return Value(v.i);
    case PropView::Kind::Float: return Value(v.f);
    case PropView::Kind::Str: return Value(std::string(v.s));
    default: return Value();
  }
}

// The Value of one validated JSON value at the scanner's position, typed as
// found under `key`. Arrays nest at most json::MAX_DEPTH deep, which bounds
// the recursion.
Value decode(Scanner& s, std::string_view text, std::string_view key) {
  s.skip_ws();
  const size_t start = s.pos();
  if (s.take('[')) {
    List items;
    s.skip_ws();
    if (s.take(']')) return Value(std::move(items));
    do {
      items.push_back(decode(s, text, key));
      s.skip_ws();
    } while (s.take(','));
    s.take(']');
    return Value(std::move(items));
  }
  RawType t = RawType::Null;
  s.value(1, t);
  const std::string_view tok = text.substr(start, s.pos() - start);
  PropView v;
  switch (t) {
    case RawType::True: return Value(true);
    case RawType::False: return Value(false);
    case RawType::Number: number_view(tok, v); return owned(v);
    case RawType::String: {
      const std::string_view content = tok.substr(1, tok.size() - 2);
      if (content.find('\\') == std::string_view::npos) {
        typed_text(key, content, v);
        return owned(v);
      }
      const std::string text_owned = unescape(content);
      typed_text(key, text_owned, v);
      return owned(v);
    }
    default: return Value();
  }
}

// ---- The reader's cache -------------------------------------------------------

}  // namespace

class PropsCache {
 public:
  void reset(uint32_t node_count, std::span<const std::string_view> keys, size_t searched) {
    slot_.assign(node_count, UNSEEN);
    keys_.clear();
    searched_ = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string_view k = keys[i];
      if (keys_.size() == MAX_INDEXED_KEYS) break;
      if (k == "name" || k == "kind") continue;
      bool seen = false;
      for (const std::string& have : keys_) seen = seen || have == k;
      if (seen) continue;
      announced_[keys_.size()] = k.data();
      keys_.emplace_back(k);
      if (i < searched) searched_ = keys_.size();
    }
    locatable_ = searched_ > 0;
    for (size_t k = 0; k < keys_.size(); ++k) {
      views_[k] = keys_[k];
      if (k < searched_) locatable_ = locatable_ && locatable_name(views_[k]);
    }
    locs_used_ = 0;
    decoded_.clear();
    fallen_.clear();
  }

  PropView read(const GraphView& g, uint32_t i, std::string_view key, bool provisional) {
    if (i >= slot_.size()) slot_.resize(g.node_count(), UNSEEN);
    const std::string_view text = g.str(g.nodes[i].props);
    uint32_t& slot = slot_[i];
    if (slot == UNSEEN) {
      slot = provisional ? index_provisionally(text) : index(text);
    } else if ((slot & UNCHECKED) && !provisional) {
      check(i, text);
    }
    PropView out;
    if (slot < FIRST_OBJECT) return out;
    if (const int k = key_index(key); k >= 0) {
      if ((slot & UNCHECKED) && static_cast<size_t>(k) >= searched_) {
        check(i, text);  // not searched for: found by the check
        if (slot < FIRST_OBJECT) return out;
      }
      const size_t row = (slot & ~UNCHECKED) - FIRST_OBJECT;
      view(locs_[row * keys_.size() + static_cast<size_t>(k)], text, key, out);
      return out;
    }
    // A key nobody announced: found by a scan of the whole text, which
    // checks it on the way.
    if (slot & UNCHECKED) {
      check(i, text);
      if (slot < FIRST_OBJECT) return out;
    }
    Loc loc;
    const std::string_view one[] = {key};
    scan(text, one, &loc);
    view(loc, text, key, out);
    return out;
  }

  // The announced key equal to `key`, or -1. The engine reads with the very
  // texts it announced, so the address usually settles it.
  int key_index(std::string_view key) const {
    for (size_t k = 0; k < keys_.size(); ++k)
      if (key.data() == announced_[k] && key.size() == views_[k].size()) return static_cast<int>(k);
    for (size_t k = 0; k < keys_.size(); ++k)
      if (views_[k] == key) return static_cast<int>(k);
    return -1;
  }

  bool unchecked(uint32_t i) const { return i < slot_.size() && (slot_[i] & UNCHECKED) != 0; }

  // Checks node i's text if its reads so far were provisional; true when
  // they all stand (the text is a JSON object and its members lie where the
  // provisional search found them).
  bool settle(const GraphView& g, uint32_t i) {
    if (unchecked(i)) return check(i, g.str(g.nodes[i].props));
    return i >= fallen_.size() || fallen_[i] == 0;
  }

  static constexpr uint32_t UNSEEN = 0;
  static constexpr uint32_t NOT_JSON = 1;
  static constexpr uint32_t NOT_OBJECT = 2;
  static constexpr uint32_t FIRST_OBJECT = 3;  // FIRST_OBJECT + n: the n-th indexed object
  // Set on an object slot whose members were found by the provisional
  // search and whose text has not been checked yet.
  static constexpr uint32_t UNCHECKED = uint32_t{1} << 31;

  // Records the announced members of a text trusted to be JSON (see
  // core/json_locate.h). Each member's own value is checked, so that it decodes
  // safely; the rest of the text waits for check(). Falls back to index()
  // when the search gives up or a value is broken.
  uint32_t index_provisionally(std::string_view text) {
    if (!locatable_ || locs_used_ / keys_.size() >= UNCHECKED - FIRST_OBJECT) return index(text);
    MemberSpan spans[MAX_INDEXED_KEYS];
    if (!locate_members(text, std::span(views_, searched_), spans)) return index(text);
    const size_t base = add_row();
    for (size_t k = searched_; k < keys_.size(); ++k) locs_[base + k].type = RawType::Unsearched;
    for (size_t k = 0; k < searched_; ++k) {
      if (!spans[k].found) continue;
      const std::string_view token = text.substr(spans[k].off, spans[k].len);
      RawType t = RawType::Object;
      if (token[0] != '{') {
        Scanner s(token);
        if (!s.value(1, t) || !s.at_end()) {
          locs_used_ = base;
          return index(text);
        }
      }
      locs_[base + k] = locate(text, spans[k].off, spans[k].off + spans[k].len, t);
    }
    return (FIRST_OBJECT + static_cast<uint32_t>(base / keys_.size())) | UNCHECKED;
  }

  // Checks the text of provisionally indexed node i and records its members
  // again, strictly; true when nothing read before changes. Otherwise the
  // node is remembered as fallen, whichever read found out: every match
  // that read it provisionally must be judged again when it is settled.
  bool check(uint32_t i, std::string_view text) {
    if (checked(i, text)) return true;
    if (fallen_.size() < slot_.size()) fallen_.resize(slot_.size(), 0);
    fallen_[i] = 1;
    return false;
  }

  bool checked(uint32_t i, std::string_view text) {
    uint32_t& slot = slot_[i];
    const size_t row = (slot & ~UNCHECKED) - FIRST_OBJECT;
    Loc* locs = locs_.data() + row * keys_.size();
    Loc before[MAX_INDEXED_KEYS];
    std::copy(locs, locs + keys_.size(), before);
    std::fill(locs, locs + keys_.size(), Loc{});
    const Verdict v = scan(text, std::span(views_, keys_.size()), locs);
    if (v != Verdict::Object) {
      slot = v == Verdict::NotJson ? NOT_JSON : NOT_OBJECT;
      return false;
    }
    slot &= ~UNCHECKED;
    bool same = true;
    for (size_t k = 0; k < keys_.size(); ++k) same = same && same_loc(before[k], locs[k]);
    return same;
  }

  bool same_loc(const Loc& a, const Loc& b) const {
    if (a.type == RawType::Unsearched) return true;  // never read provisionally
    if (a.type != b.type || a.decoded != b.decoded || a.is_int != b.is_int || a.bits != b.bits) return false;
    if (a.decoded) return decoded_[a.off] == decoded_[b.off];
    return a.off == b.off && a.len == b.len;
  }

  // Appends a row of empty locations; returns where it starts.
  size_t add_row() {
    const size_t base = locs_used_, width = keys_.size();
    if (base + width > locs_.size()) locs_.resize(std::max(base + width, 2 * locs_.size() + 1024));
    std::fill_n(locs_.data() + base, width, Loc{});
    locs_used_ = base + width;
    return base;
  }

  uint32_t index(std::string_view text) {
    const size_t base = add_row();
    const Verdict v = scan(text, std::span(views_, keys_.size()), locs_.data() + base);
    if (v != Verdict::Object) {
      locs_used_ = base;
      return v == Verdict::NotJson ? NOT_JSON : NOT_OBJECT;
    }
    return FIRST_OBJECT + static_cast<uint32_t>(keys_.size() == 0 ? 0 : base / keys_.size());
  }

  // Validates `text` and, when it is an object, records in locs[k] where the
  // last member named keys[k] lies.
  Verdict scan(std::string_view text, std::span<const std::string_view> keys, Loc* locs) {
    Scanner s(text);
    s.skip_ws();
    if (!s.take('{')) {
      RawType t;
      if (!s.value(0, t)) return Verdict::NotJson;
      s.skip_ws();
      return s.at_end() ? Verdict::NotObject : Verdict::NotJson;
    }
    s.skip_ws();
    std::string key_text;
    if (!s.take('}')) {
      for (;;) {
        s.skip_ws();
        if (!s.next_is('"')) return Verdict::NotJson;
        const size_t key_start = s.pos() + 1;
        bool key_escaped = false;
        if (!s.string(key_escaped)) return Verdict::NotJson;
        std::string_view key = text.substr(key_start, s.pos() - 1 - key_start);
        if (key_escaped) key = key_text = unescape(key);
        s.skip_ws();
        if (!s.take(':')) return Verdict::NotJson;
        s.skip_ws();
        const size_t val_start = s.pos();
        RawType t = RawType::Null;
        if (!s.scalar_or_value(t)) return Verdict::NotJson;
        for (size_t k = 0; k < keys.size(); ++k)
          if (keys[k] == key) locs[k] = locate(text, val_start, s.pos(), t);
        s.skip_ws();
        if (s.take(',')) continue;
        if (s.take('}')) break;
        return Verdict::NotJson;
      }
    }
    s.skip_ws();
    return s.at_end() ? Verdict::Object : Verdict::NotJson;
  }

  Loc locate(std::string_view text, size_t start, size_t end, RawType t) {
    Loc loc;
    loc.type = t;
    if (t == RawType::String) {
      ++start;
      --end;
      const std::string_view content = text.substr(start, end - start);
      if (content.find('\\') != std::string_view::npos) {
        decoded_.push_back(unescape(content));
        loc.decoded = true;
        loc.off = static_cast<uint32_t>(decoded_.size() - 1);
        return loc;
      }
    }
    loc.off = static_cast<uint32_t>(start);
    loc.len = static_cast<uint32_t>(end - start);
    if (t == RawType::Number) {
      PropView v;
      number_view(text.substr(start, end - start), v);
      loc.is_int = v.kind == PropView::Kind::Int;
      if (loc.is_int)
        std::memcpy(&loc.bits, &v.i, sizeof loc.bits);
      else
        std::memcpy(&loc.bits, &v.f, sizeof loc.bits);
    }
    return loc;
  }

  void view(const Loc& loc, std::string_view text, std::string_view key, PropView& out) const {
    switch (loc.type) {
      case RawType::True:
      case RawType::False:
        out.kind = PropView::Kind::Bool;
        out.b = loc.type == RawType::True;
        return;
      case RawType::Number:
        out.kind = loc.is_int ? PropView::Kind::Int : PropView::Kind::Float;
        if (loc.is_int)
          std::memcpy(&out.i, &loc.bits, sizeof out.i);
        else
          std::memcpy(&out.f, &loc.bits, sizeof out.f);
        return;
      case RawType::String:
        typed_text(key, loc.decoded ? std::string_view(decoded_[loc.off]) : text.substr(loc.off, loc.len), out);
        return;
      case RawType::Array:
        out.kind = PropView::Kind::List;
        out.s = text.substr(loc.off, loc.len);
        out.key = key;
        return;
      default: return;  // absent, null, object
    }
  }

  std::vector<uint32_t> slot_;
  std::vector<std::string> keys_;
  std::string_view views_[MAX_INDEXED_KEYS];  // keys_, viewed
  const char* announced_[MAX_INDEXED_KEYS] = {};  // where each key's text lay in the caller's query
  size_t searched_ = 0;     // the leading keys a provisional read searches for
  bool locatable_ = false;  // each of them can be
  // A row of keys_.size() locations per indexed object, in locs_[0,
  // locs_used_). The vector only grows (its size is the capacity), so that
  // adding a row is a few stores rather than a call that resizes.
  std::vector<Loc> locs_;
  size_t locs_used_ = 0;
  // Decoded texts of escaped members; a deque so that views into earlier
  // entries survive later additions.
  std::deque<std::string> decoded_;
  // Per node, whether its provisional reads did not stand; allocated on the
  // first such node, since they are rare (texts that are not JSON objects).
  std::vector<uint8_t> fallen_;
};

bool has_numeric_form(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == 0 || (s[0] == '0' && i > 1)) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  const size_t frac = ++i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i > frac && i == s.size();
}

std::string_view node_name(const GraphView& g, uint32_t i) {
  const std::string_view name = g.str(g.nodes[i].name);
  // Most names are short and ASCII; the general check has a fixed cost
  // that would dominate a scan over every node's name.
  size_t k = 0;
  uint64_t high = 0;
  for (; k + 8 <= name.size(); k += 8) {
    uint64_t w;
    std::memcpy(&w, name.data() + k, 8);
    high |= w;
  }
  for (; k < name.size(); ++k) high |= static_cast<unsigned char>(name[k]);
  if ((high & 0x8080808080808080ULL) == 0) return name;
  return is_valid_utf8(name) ? name : std::string_view();
}

PropReader::PropReader() : cache_(std::make_unique<PropsCache>()) {}
PropReader::~PropReader() = default;
PropReader::PropReader(PropReader&&) noexcept = default;
PropReader& PropReader::operator=(PropReader&&) noexcept = default;

void PropReader::reset(uint32_t node_count, std::span<const std::string_view> keys, size_t searched) {
  cache_->reset(node_count, keys, searched);
}

PropView PropReader::read(const GraphView& g, uint32_t i, std::string_view key, bool provisional) {
  PropView out;
  if (key == "name") {
    out.kind = PropView::Kind::Str;
    out.s = node_name(g, i);
    return out;
  }
  if (key == "kind") {
    out.kind = PropView::Kind::Str;
    out.s = label(g.nodes[i].kind);
    return out;
  }
  return cache_->read(g, i, key, provisional);
}

bool PropReader::unchecked(uint32_t i) const { return cache_->unchecked(i); }

bool PropReader::settle(const GraphView& g, uint32_t i) { return cache_->settle(g, i); }

PropView project_view(PropReader& props, const GraphView& g, uint32_t i, const std::optional<std::string>& key) {
  if (key) return props.read(g, i, *key);
  PropView out;
  out.kind = PropView::Kind::Node;
  out.node = i;
  return out;
}

Value to_value(const GraphView& g, const PropView& view) {
  switch (view.kind) {
    case PropView::Kind::List: {
      Scanner s(view.s);
      return decode(s, view.s, view.key);
    }
    case PropView::Kind::Node:
      return Value(NodeRef{view.node, std::string(label(g.nodes[view.node].kind)), std::string(node_name(g, view.node))});
    default: return owned(view);
  }
}

void append_debug_view(const GraphView& g, const PropView& view, std::string& out) {
  switch (view.kind) {
    case PropView::Kind::Null: out += "Null"; return;
    case PropView::Kind::Bool: out += view.b ? "Bool(true)" : "Bool(false)"; return;
    case PropView::Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, view.i);
      out += "Int(";
      out.append(buf, r.ptr);
      out.push_back(')');
      return;
    }
    case PropView::Kind::Float:
      out += "Float(";
      append_float_text(out, view.f);
      out.push_back(')');
      return;
    case PropView::Kind::Str:
      out += "Str(";
      append_quoted_text(out, view.s);
      out.push_back(')');
      return;
    default: append_debug(to_value(g, view), out); return;
  }
}

Value read_prop(PropReader& props, const GraphView& g, uint32_t i, std::string_view key) {
  return to_value(g, props.read(g, i, key));
}

Value project(PropReader& props, const GraphView& g, uint32_t i, const std::optional<std::string>& key) {
  return to_value(g, project_view(props, g, i, key));
}

Value json_to_value(std::string_view key, const json::Value* v) {
  if (!v) return Value();
  switch (v->type()) {
    case json::Value::Type::Bool: return Value(v->as_bool());
    case json::Value::Type::Int: return Value(v->as_int());
    case json::Value::Type::UInt:
      if (v->as_uint() <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(v->as_uint()));
      return Value(static_cast<double>(v->as_uint()));
    case json::Value::Type::Double: return Value(v->as_double());
    case json::Value::Type::String: {
      PropView p;
      typed_text(key, v->as_string(), p);
      return owned(p);
    }
    case json::Value::Type::Array: {
      List items;
      items.reserve(v->as_array().size());
      for (const json::Value& e : v->as_array()) items.push_back(json_to_value(key, &e));
      return Value(std::move(items));
    }
    default: return Value();  // null, object
  }
}

}  // namespace vyr::query
