#include "extract/page_scan.h"

#include <array>
#include <cstring>

#include <emmintrin.h>
#include <initializer_list>

#include "core/utf8.h"
#include "extract/html.h"

namespace vyr::extract {

namespace {

constexpr size_t NPOS = std::string_view::npos;

// The tokenizer's whitespace, with CR: the input stream turns every CR into
// a LF before the tokenizer sees it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters that end a tag's names and unquoted values, as a table:
// tags are most of a page's markup, and these loops are the scan's hottest.
enum : unsigned char { SPACE = 1, SLASH = 2, GT = 4, EQ = 8 };
constexpr std::array<unsigned char, 256> CHAR_CLASSES = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] = SPACE;
  t['/'] = SLASH;
  t['>'] = GT;
  t['='] = EQ;
  return t;
}();
unsigned char char_class(char c) { return CHAR_CLASSES[static_cast<unsigned char>(c)]; }

// The position of the first character at or after `i` in one of `classes`,
// or the end.
size_t skip_until(std::string_view s, size_t i, unsigned char classes) {
  while (i < s.size() && (char_class(s[i]) & classes) == 0) ++i;
  return i;
}

bool equals_nocase(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t k = 0; k < text.size(); ++k)
    if (lower(text[k]) != lower_word[k]) return false;
  return true;
}

// One start or end tag as the tokenizer reads it. Only what the scan acts
// on is kept: the name (when short enough to be one it knows), the
// self-closing flag and the first type attribute.
struct Tag {
  static constexpr size_t NAME_CAP = 16;
  char name_buf[NAME_CAP];
  size_t name_len = 0;  // NAME_CAP + 1 for longer names, which the scan never acts on
  std::string_view raw_name;
  uint8_t id = 0;  // the tag's entry in TAGS, set by the scanner; 0 for any other name
  bool self_closing = false;
  bool stray_slash = false;  // a "/" not right before the ">"
  bool has_type = false;
  std::string_view type;  // raw value of the first type attribute
  bool type_has_reference = false;
  // When set, the first of each attribute a scanned tree keeps is added
  // here, after kept_from.
  std::vector<html::ScannedTree::Attr>* kept = nullptr;
  size_t kept_from = 0;
  // Inside an image (or <svg> itself): the tree names an xlink:href
  // attribute href.
  bool foreign = false;

  std::string_view name() const { return name_len > NAME_CAP ? std::string_view() : std::string_view(name_buf, name_len); }
  bool is(std::string_view lower_name) const { return name() == lower_name; }
};

// The first `c` at or after `from`, or NPOS. Attribute values are mostly
// short: sixteen bytes are compared at a time in place, where a library
// call would cost more than the search.
size_t find_byte(std::string_view s, size_t from, char c) {
  const size_t n = s.size();
  const __m128i want = _mm_set1_epi8(c);
  for (; from + 16 <= n; from += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from));
    const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, want));
    if (hits != 0) return from + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
  for (; from < n; ++from)
    if (s[from] == c) return from;
  return NPOS;
}

// The attribute's index in SCANNED_ATTRS, or -1.
int kept_attr(std::string_view name) {
  char lowered[16];
  if (name.size() < 3 || name.size() > sizeof lowered) return -1;
  for (size_t k = 0; k < name.size(); ++k) lowered[k] = lower(name[k]);
  return html::scanned_attr(std::string_view(lowered, name.size()));
}

// Reads a tag from the first character of its name to just past its ">".
// False when the page ends inside the tag, which the tokenizer drops.
bool read_tag(std::string_view s, size_t& i, Tag& tag) {
  const size_t n = s.size();
  const size_t name_start = i;
  i = skip_until(s, i, SPACE | SLASH | GT);
  if (i >= n) return false;
  tag.name_len = i - name_start;
  tag.raw_name = s.substr(name_start, tag.name_len);
  if (tag.kept != nullptr && equals_nocase(tag.raw_name, "svg")) tag.foreign = true;
  if (tag.name_len <= Tag::NAME_CAP) {
    for (size_t k = 0; k < tag.name_len; ++k) tag.name_buf[k] = lower(s[name_start + k]);
  } else {
    tag.name_len = Tag::NAME_CAP + 1;
  }
  if (s[i] == '>') {
    ++i;
    return true;
  }
  // Attributes, from the before-attribute-name state on.
  enum class State { BeforeName, SelfClosing } state = State::BeforeName;
  for (;;) {
    if (i >= n) return false;
    char c = s[i];
    if (state == State::SelfClosing) {
      if (c == '>') {
        ++i;
        tag.self_closing = true;
        return true;
      }
      tag.stray_slash = true;
      state = State::BeforeName;
      continue;
    }
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '/') {
      ++i;
      state = State::SelfClosing;
      continue;
    }
    if (c == '>') {
      ++i;
      return true;
    }
    // Attribute name: its first character is taken whatever it is ("=" too).
    const size_t attr_start = i++;
    i = skip_until(s, i, SPACE | SLASH | GT | EQ);
    // Of repeated attributes the tokenizer keeps the first.
    const std::string_view attr_name = s.substr(attr_start, i - attr_start);
    const bool is_type = !tag.has_type && equals_nocase(attr_name, "type");
    if (is_type) tag.has_type = true;
    int kept = tag.kept != nullptr ? kept_attr(attr_name) : -1;
    if (kept < 0 && tag.foreign && tag.kept != nullptr && equals_nocase(attr_name, "xlink:href")) kept = kept_attr("href");
    for (size_t k = tag.kept_from; kept >= 0 && k < tag.kept->size(); ++k)
      if ((*tag.kept)[k].name == kept) kept = -1;
    auto keep_value = [&](std::string_view value, char quote) {
      if (kept >= 0) tag.kept->push_back({static_cast<uint8_t>(kept), quote, value});
    };
    // After the name.
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return false;
    if (s[i] != '=') {  // "/", ">" or the next attribute's name
      keep_value({}, 0);
      continue;
    }
    ++i;
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return false;
    c = s[i];
    std::string_view value;
    char quote = 0;
    if (c == '"' || c == '\'') {
      const size_t close = find_byte(s, i + 1, c);
      if (close == NPOS) return false;
      value = s.substr(i + 1, close - i - 1);
      quote = c;
      i = close + 1;
      // After a quoted value: a space, "/" or ">" as usual; anything else
      // starts the next attribute's name, which the loop does.
    } else if (c == '>') {
      keep_value({}, 0);
      ++i;
      return true;
    } else {
      const size_t start = i;
      i = skip_until(s, i, SPACE | GT);
      if (i >= n) return false;
      value = s.substr(start, i - start);
    }
    keep_value(value, quote);
    if (is_type) {
      tag.type = value;
      tag.type_has_reference = value.find('&') != NPOS;
    }
  }
}

// Where the raw text of an element named `name` ends: the "<" of the first
// "</name" followed by a space, "/" or ">", the only end tag the tokenizer
// accepts there. NPOS when the page ends first.
size_t raw_text_end(std::string_view s, size_t from, std::string_view name) {
  const size_t n = s.size();
  for (size_t at = s.find("</", from); at != NPOS; at = s.find("</", at + 1)) {
    const size_t after = at + 2 + name.size();
    if (after >= n) return NPOS;
    if (equals_nocase(s.substr(at + 2, name.size()), name) && (is_space(s[after]) || s[after] == '/' || s[after] == '>'))
      return at;
  }
  return NPOS;
}

bool is_tag_end(char c) { return is_space(c) || c == '/' || c == '>'; }

// Whether a script's text, up to its first "</script", enters the doubly
// escaped state, where that "</script" would not end it: a "<script" while
// escaped, that is after a "<!--" and before the "-->" that closes it.
bool may_nest_scripts(std::string_view text) {
  size_t at = text.find("<!--");
  if (at == NPOS) return false;
  // Escaped, with the count of dashes just read (2 after "<!--").
  size_t dashes = 2;
  for (at += 4; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '-') {
      ++dashes;
      continue;
    }
    if (c == '>' && dashes >= 2) {
      const size_t next = text.find("<!--", at + 1);
      if (next == NPOS) return false;
      at = next + 3;
      dashes = 2;
      continue;
    }
    dashes = 0;
    if (c == '<' && text.size() - at > 7 && equals_nocase(text.substr(at + 1, 6), "script") && is_tag_end(text[at + 7]))
      return true;
  }
  return false;
}

// Elements of SVG images that neither leave foreign content nor change how
// the tokenizer reads what follows. Anything else inside <svg> declines.
bool is_plain_svg_element(std::string_view name) {
  static constexpr std::string_view NAMES[] = {
      "path",    "g",        "circle",  "rect",           "line",           "polyline", "polygon",
      "ellipse", "defs",     "use",     "symbol",         "lineargradient", "radialgradient", "stop",
      "clippath", "mask",    "pattern", "text",           "tspan",          "image",    "filter",
      "animate", "animatetransform",    "fegaussianblur", "feoffset",       "feblend",  "fecolormatrix",
      "feflood", "fecomposite", "femerge", "femergenode", "marker",         "view",     "a",
      // An image's style sheet is text read as data, not raw text: the same
      // characters as long as it holds no "<", and a "<" starts a tag that
      // this list then judges.
      "style",
  };
  for (std::string_view known : NAMES)
    if (name == known) return true;
  return false;
}

// ---- The tree, built from the tags -----------------------------------------

// What the tree builder does with an element, by its name.
enum TagFlag : uint16_t {
  SPECIAL = 1,          // the builder's "special" category
  FORMATTING = 2,       // listed as an active formatting element
  CLOSES_P = 4,         // its start tag closes an open <p>
  CLOSES_BLOCK = 8,     // its end tag closes it when in scope, and what is open inside it
  VOID = 16,            // never has content
  DECLINED = 32,        // handled differently by editions of the builder, or restructured around: declined
  HEADING = 64,         // h1 to h6
  IMPLIED_END = 128,    // closed implicitly by "generate implied end tags"
  SCOPE = 256,          // bounds the default scope
  HEAD_VOID = 512,      // a void element the head takes (meta, link, ...)
  RAW_TEXT = 1024,      // its text is raw text or RCDATA
  SCANNED = 2048,       // changes how the tokenizer reads what follows, or the scan declines it
};

struct TagInfo {
  std::string_view name;
  uint16_t flags;
};

// Sorted by name after the first entry, which stands for every other name.
constexpr TagInfo TAGS[] = {
    {"", 0},
    {"a", FORMATTING},
    {"address", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"applet", SPECIAL | SCOPE},
    {"area", SPECIAL | VOID},
    {"article", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"aside", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"b", FORMATTING},
    {"base", SPECIAL | VOID | HEAD_VOID},
    {"basefont", SPECIAL | VOID | HEAD_VOID},
    {"bgsound", SPECIAL | VOID | HEAD_VOID},
    {"big", FORMATTING},
    {"blockquote", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"body", SPECIAL | DECLINED},
    {"br", SPECIAL | VOID},
    {"button", SPECIAL | CLOSES_BLOCK},
    {"caption", SPECIAL | DECLINED | SCOPE},  // declined in the body; read in a table
    {"center", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"code", FORMATTING},
    {"col", SPECIAL | DECLINED},
    {"colgroup", SPECIAL | DECLINED},
    {"dd", SPECIAL | IMPLIED_END},
    {"details", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"dialog", DECLINED},
    {"dir", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"div", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"dl", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"dt", SPECIAL | IMPLIED_END},
    {"em", FORMATTING},
    {"embed", SPECIAL | VOID},
    {"fieldset", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"figcaption", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"figure", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"font", FORMATTING},
    {"footer", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"form", SPECIAL},
    {"frame", SPECIAL | DECLINED},
    {"frameset", SPECIAL | DECLINED | SCANNED},
    {"h1", SPECIAL | HEADING},
    {"h2", SPECIAL | HEADING},
    {"h3", SPECIAL | HEADING},
    {"h4", SPECIAL | HEADING},
    {"h5", SPECIAL | HEADING},
    {"h6", SPECIAL | HEADING},
    {"head", SPECIAL | DECLINED},
    {"header", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"hgroup", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"hr", SPECIAL | VOID},
    {"html", SPECIAL | DECLINED | SCOPE},
    {"i", FORMATTING},
    {"iframe", SPECIAL | RAW_TEXT | SCANNED},
    {"image", DECLINED},
    {"img", SPECIAL | VOID},
    {"input", SPECIAL | VOID},
    {"isindex", DECLINED},
    {"keygen", SPECIAL | DECLINED},
    {"li", SPECIAL | IMPLIED_END},
    {"link", SPECIAL | VOID | HEAD_VOID},
    {"listing", SPECIAL | CLOSES_BLOCK},
    {"main", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"marquee", SPECIAL | SCOPE},
    {"math", DECLINED | SCANNED},
    {"menu", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"menuitem", DECLINED},
    {"meta", SPECIAL | VOID | HEAD_VOID},
    {"nav", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"nobr", FORMATTING},
    {"noembed", SPECIAL | RAW_TEXT | SCANNED},
    {"noframes", SPECIAL | RAW_TEXT | SCANNED},
    {"noscript", SPECIAL},
    {"object", SPECIAL | SCOPE},
    {"ol", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"optgroup", IMPLIED_END},
    {"option", IMPLIED_END},
    {"p", SPECIAL | CLOSES_P | IMPLIED_END},
    {"param", SPECIAL | VOID},
    {"plaintext", SPECIAL | DECLINED | SCANNED},
    {"pre", SPECIAL | CLOSES_BLOCK},
    {"rb", DECLINED | IMPLIED_END},
    {"rp", DECLINED | IMPLIED_END},
    {"rt", DECLINED | IMPLIED_END},
    {"rtc", DECLINED | IMPLIED_END},
    {"ruby", DECLINED},
    {"s", FORMATTING},
    {"script", SPECIAL | RAW_TEXT | SCANNED},
    {"search", DECLINED},
    {"section", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"select", SPECIAL | SCANNED},
    {"small", FORMATTING},
    {"source", SPECIAL | VOID},
    {"strike", FORMATTING},
    {"strong", FORMATTING},
    {"style", SPECIAL | RAW_TEXT | SCANNED},
    {"summary", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"svg", SCANNED},
    {"table", SPECIAL | SCOPE | SCANNED},
    {"tbody", SPECIAL},
    {"td", SPECIAL | SCOPE},
    {"template", SPECIAL | DECLINED | SCOPE | SCANNED},
    {"textarea", SPECIAL | RAW_TEXT | SCANNED},
    {"tfoot", SPECIAL},
    {"th", SPECIAL | SCOPE},
    {"thead", SPECIAL},
    {"title", SPECIAL | RAW_TEXT | SCANNED},
    {"tr", SPECIAL},
    {"track", SPECIAL | VOID},
    {"tt", FORMATTING},
    {"u", FORMATTING},
    {"ul", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"wbr", SPECIAL | VOID},
    {"xmp", SPECIAL | RAW_TEXT | SCANNED},
};
constexpr size_t TAG_COUNT = std::size(TAGS);
static_assert(TAG_COUNT < 256);
static_assert([] {
  for (size_t k = 2; k < TAG_COUNT; ++k)
    if (!(TAGS[k - 1].name < TAGS[k].name)) return false;
  return true;
}());

using TagId = uint8_t;
constexpr TagId OTHER = 0;

// The id of a known name, checked when compiled.
consteval TagId K(std::string_view name) {
  for (size_t k = 1; k < TAG_COUNT; ++k)
    if (TAGS[k].name == name) return static_cast<TagId>(k);
  throw "not a known tag name";
}

// A hash table of the names, for the one lookup every tag makes.
constexpr size_t TAG_SLOTS = 512;
constexpr size_t tag_hash(std::string_view name) {
  return (name.size() * 131 + static_cast<unsigned char>(name[0]) * 31 +
          static_cast<unsigned char>(name[name.size() - 1]) * 7 + static_cast<unsigned char>(name[name.size() / 2])) %
         TAG_SLOTS;
}
constexpr std::array<uint8_t, TAG_SLOTS> TAG_TABLE = [] {
  std::array<uint8_t, TAG_SLOTS> table{};
  for (size_t k = 1; k < TAG_COUNT; ++k) {
    size_t slot = tag_hash(TAGS[k].name);
    while (table[slot] != 0) slot = (slot + 1) % TAG_SLOTS;
    table[slot] = static_cast<uint8_t>(k);
  }
  return table;
}();

TagId tag_id(std::string_view lower_name) {
  if (lower_name.empty()) return OTHER;
  for (size_t slot = tag_hash(lower_name);; slot = (slot + 1) % TAG_SLOTS) {
    const uint8_t k = TAG_TABLE[slot];
    if (k == 0 || TAGS[k].name == lower_name) return k;
  }
}

bool has(TagId t, uint16_t flag) { return (TAGS[t].flags & flag) != 0; }

// Builds the document tree from the scanner's tokens where the tree builder
// would only nest elements as the tags say, closing the ones the HTML
// standard closes implicitly (a <p> before a block, an <li> before the next,
// a cell before the next, elements left open inside one being closed). It
// declines wherever the builder would move or re-open something: formatting
// elements closed out of order, content a table moves before it, the tags
// marked DECLINED, attributes the extractors read on an image's elements.
class TreeBuilder {
 public:
  using Mode = html::ScannedTree::TextMode;

  explicit TreeBuilder(std::string_view page) : tree_(html::ScannedTree::reused()) {
    tree_.page = page;
    tree_.items.emplace_back();  // the document
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  // A declined page's tree leaves its storage for the next.
  ~TreeBuilder() { html::ScannedTree::give_back(std::move(tree_)); }

  // Where the scanner writes the kept attributes of the tag it reads.
  std::vector<html::ScannedTree::Attr>& attrs() { return tree_.attrs; }

  // The declaration between "<!" and ">" of a doctype. Only a plain
  // <!DOCTYPE html> as the first token sets no-quirks mode.
  void doctype(std::string_view decl) {
    if (mode_ != Initial) return;
    const std::string_view rest = decl.substr(7);
    size_t k = 0;
    while (k < rest.size() && is_space(rest[k])) ++k;
    const size_t name_at = k;
    while (k < rest.size() && !is_space(rest[k])) ++k;
    const bool html = equals_nocase(rest.substr(name_at, k - name_at), "html");
    while (k < rest.size() && is_space(rest[k])) ++k;
    no_quirks_ = html && name_at > 0 && k == rest.size();
    mode_ = BeforeHtml;
  }

  bool text(size_t from, size_t to, Mode text_mode) {
    // The line feed a <pre>, <listing> or <textarea> drops is the very next
    // character; any token in between (this text is empty then) keeps it.
    const bool skip_newline = skip_newline_;
    skip_newline_ = false;
    if (from >= to) return true;
    std::string_view t = tree_.page.substr(from, to - from);
    if (skip_newline) {
      if (t[0] == '&') return false;  // a reference to a line feed would be skipped too
      if (t[0] == '\r') {
        t.remove_prefix(t.size() > 1 && t[1] == '\n' ? 2 : 1);
      } else if (t[0] == '\n') {
        t.remove_prefix(1);
      }
      if (t.empty()) return true;
    }
    // Before the body, whitespace is dropped or kept where the mode puts it,
    // and anything else opens the body.
    while (mode_ < InBody) {
      if (text_mode == Mode::Data && t.find('&') != std::string_view::npos) return false;
      size_t ws = 0;
      while (ws < t.size() && is_space(t[ws])) ++ws;
      // A <noscript> in the head keeps a text of whitespace only; the parser
      // reads any other text from the head on, whitespace first.
      if (mode_ == InHeadNoscript && ws < t.size()) {
        implied_before_body();
        continue;
      }
      if (mode_ == InHead || mode_ == InHeadNoscript || mode_ == AfterHead) {
        // The parser garbles the whitespace it splits off a text that goes
        // on into the body.
        if (ws > 0 && ws < t.size()) return false;
        if (ws > 0) add_text(t.substr(0, ws), text_mode);
      }
      t.remove_prefix(ws);
      if (t.empty()) return true;
      if (!implied_before_body()) return false;
    }
    if (mode_ == InTable || mode_ == InTableBody || mode_ == InRow || mode_ == InColumnGroup) {
      // Only whitespace stays in a table; anything else is moved before it.
      for (char c : t)
        if (!is_space(c)) return false;
    }
    add_text(t, text_mode);
    return true;
  }

  // A start tag whose kept attributes are attrs()[attrs_from...]. For a
  // raw-text or RCDATA element the scanner then hands its text to text() and
  // its end to end_text().
  bool start(const Tag& tag, size_t attrs_from) {
    attrs_from_ = attrs_from;
    const bool ok = start_tag(tag);
    // Attributes of a tag that made no element are dropped.
    if (tree_.attrs.size() > attrs_end_) tree_.attrs.resize(attrs_end_);
    return ok;
  }

  // The end of a raw-text or RCDATA element's text: its end tag.
  void end_text() {
    pop();
    mode_ = text_return_;
    if (after_text_pop_head_) {
      after_text_pop_head_ = false;
      pop();
    }
  }

  bool end(const Tag& tag) {
    Name name;
    if (!name_of(tag, name)) return false;
    if (svg_depth_ > 0) {
      if (!current_is(name)) return false;
      if (name.id == K("svg")) --svg_depth_;
      pop();
      return true;
    }
    const TagId t = name.id;
    for (;;) {
      switch (mode_) {
        case Initial:
        case BeforeHtml:
        case BeforeHead:
          if (t != K("head") && t != K("body") && t != K("html") && t != K("br")) return true;  // ignored
          if (mode_ == BeforeHead) {
            open_head();
          } else {
            open_html();
          }
          continue;
        case InHead:
          if (t == K("head")) {
            pop();
            mode_ = AfterHead;
            return true;
          }
          if (t != K("body") && t != K("html") && t != K("br")) return t != K("template");
          pop();
          mode_ = AfterHead;
          continue;
        case InHeadNoscript:
          if (t != K("noscript") && t != K("br")) return true;  // ignored
          pop();
          mode_ = InHead;
          if (t == K("br")) continue;
          return true;
        case AfterHead:
          if (t != K("body") && t != K("html") && t != K("br")) return t != K("template");
          open_body();
          continue;
        case InBody:
          return end_in_body(name);
        case InCell:
          if (t == K("td") || t == K("th")) {
            if (!in_scope(t, Scope::Table)) return true;
            return close_cell();
          }
          if (t == K("table") || t == K("tbody") || t == K("thead") || t == K("tfoot") || t == K("tr")) {
            if (!in_scope(t, Scope::Table)) return true;
            if (!close_cell()) return false;
            continue;
          }
          if (t == K("body") || t == K("caption") || t == K("col") || t == K("colgroup") || t == K("html"))
            return true;
          return end_in_body(name);
        case InCaption:
          if (t == K("caption") || t == K("table")) {
            if (!in_scope(K("caption"), Scope::Table)) return true;
            close_caption();
            if (t == K("caption")) return true;
            continue;
          }
          if (t == K("body") || t == K("col") || t == K("colgroup") || t == K("html") || t == K("tbody") ||
              t == K("td") || t == K("tfoot") || t == K("th") || t == K("thead") || t == K("tr"))
            return true;
          return end_in_body(name);
        case InColumnGroup:
          if (t == K("colgroup")) {
            if (current_is(K("colgroup"))) {
              pop();
              mode_ = InTable;
            }
            return true;
          }
          if (t == K("col")) return true;
          if (t == K("template")) return false;
          if (!current_is(K("colgroup"))) return true;
          pop();
          mode_ = InTable;
          continue;
        case InRow:
          if (t == K("tr")) {
            if (!in_scope(K("tr"), Scope::Table)) return true;
            clear_to_row();
            pop();
            mode_ = InTableBody;
            return true;
          }
          if (t == K("table") || t == K("tbody") || t == K("thead") || t == K("tfoot")) {
            if (t != K("table") && !in_scope(t, Scope::Table)) return true;
            if (!in_scope(K("tr"), Scope::Table)) return true;
            clear_to_row();
            pop();
            mode_ = InTableBody;
            continue;
          }
          if (t == K("body") || t == K("caption") || t == K("col") || t == K("colgroup") || t == K("html") ||
              t == K("td") || t == K("th"))
            return true;
          return false;
        case InTableBody:
          if (t == K("tbody") || t == K("thead") || t == K("tfoot")) {
            if (!in_scope(t, Scope::Table)) return true;
            clear_to_table_body();
            pop();
            mode_ = InTable;
            return true;
          }
          if (t == K("table")) {
            if (!in_scope(K("tbody"), Scope::Table) && !in_scope(K("thead"), Scope::Table) &&
                !in_scope(K("tfoot"), Scope::Table))
              return true;
            clear_to_table_body();
            pop();
            mode_ = InTable;
            continue;
          }
          if (t == K("body") || t == K("caption") || t == K("col") || t == K("colgroup") || t == K("html") ||
              t == K("td") || t == K("th") || t == K("tr"))
            return true;
          return false;
        case InTable:
          if (t == K("table")) {
            if (!in_scope(K("table"), Scope::Table)) return true;
            if (!pop_until(K("table"), false)) return false;
            return reset_mode();
          }
          if (t == K("body") || t == K("caption") || t == K("col") || t == K("colgroup") || t == K("html") ||
              t == K("tbody") || t == K("td") || t == K("tfoot") || t == K("th") || t == K("thead") || t == K("tr"))
            return true;
          return false;
        case InSelect:
          if (t == K("option")) {
            if (current_is(K("option"))) pop();
            return true;
          }
          if (t == K("optgroup")) {
            if (current_is(K("option")) && stack_.size() >= 2 && stack_[stack_.size() - 2].name.id == K("optgroup")) pop();
            if (current_is(K("optgroup"))) pop();
            return true;
          }
          if (t == K("select")) {
            if (!in_scope(K("select"), Scope::Select)) return true;
            if (!pop_until(K("select"), false)) return false;
            return reset_mode();
          }
          // Inside a table these would close the select.
          return !(t == K("caption") || t == K("table") || t == K("tbody") || t == K("tfoot") || t == K("thead") ||
                   t == K("tr") || t == K("td") || t == K("th") || t == K("template"));
        case Text:
          return false;
      }
    }
  }

  std::optional<html::ScannedTree> finish() {
    if (mode_ == Text) return std::nullopt;
    // The end of the page implies what is missing up to the body.
    while (mode_ < InBody) implied_before_body();
    return std::move(tree_);
  }

 private:
  // The modes before InBody are those before the body.
  enum ModeId { Initial, BeforeHtml, BeforeHead, InHead, InHeadNoscript, AfterHead, InBody, InTable, InTableBody,
                InRow, InCell, InCaption, InColumnGroup, InSelect, Text };
  enum class Scope { Default, ListItem, Button, Table, Select };
  static constexpr uint32_t MARKER = html::ScannedTree::NONE;
  static constexpr uint32_t NONE = html::ScannedTree::NONE;

  // A tag's name: its id, and for any other name the name as written (all
  // ASCII, compared without case).
  struct Name {
    TagId id = OTHER;
    std::string_view raw;
  };
  struct Open {
    uint32_t item;
    Name name;
  };
  struct Listed {
    uint32_t item;  // MARKER for a marker
    TagId id;
  };

  static bool same(const Name& a, const Name& b) {
    return a.id == b.id && (a.id != OTHER || equals_nocase_both(a.raw, b.raw));
  }
  static bool equals_nocase_both(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
      if (lower(a[k]) != lower(b[k])) return false;
    return true;
  }

  // False for a name the scan does not compare safely (NUL or non-ASCII
  // bytes, which the tokenizer replaces).
  static bool name_of(const Tag& tag, Name& name) {
    name.raw = tag.raw_name;
    for (char c : tag.raw_name)
      if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
    name.id = tag.id;
    return true;
  }

  uint32_t add_item(const html::ScannedTree::Item& item) {
    const auto at = static_cast<uint32_t>(tree_.items.size());
    tree_.items.push_back(item);
    html::ScannedTree::Item& p = tree_.items[item.parent];
    if (p.last_child == NONE) {
      p.first_child = at;
    } else {
      tree_.items[p.last_child].next_sibling = at;
    }
    p.last_child = at;
    return at;
  }

  uint32_t parent_for_insert() const { return stack_.empty() ? 0 : stack_.back().item; }

  // An element for the tag, with its kept attributes, as the current node's
  // last child.
  uint32_t insert(const Tag& tag) {
    html::ScannedTree::Item item;
    item.kind = html::ScannedTree::Kind::Element;
    item.parent = parent_for_insert();
    // A known name is stored as the table writes it: read without checking.
    item.raw = tag.id != OTHER ? TAGS[tag.id].name : tag.raw_name;
    item.plain_name = tag.id != OTHER;
    item.attrs_begin = static_cast<uint32_t>(attrs_from_);
    item.attrs_end = static_cast<uint32_t>(tree_.attrs.size());
    attrs_end_ = tree_.attrs.size();
    return add_item(item);
  }

  uint32_t insert_implied(std::string_view name) {
    html::ScannedTree::Item item;
    item.kind = html::ScannedTree::Kind::Element;
    item.parent = parent_for_insert();
    item.raw = name;
    item.plain_name = true;
    item.attrs_begin = item.attrs_end = static_cast<uint32_t>(attrs_end_);
    return add_item(item);
  }

  void add_text(std::string_view t, Mode text_mode) {
    html::ScannedTree::Item item;
    item.kind = html::ScannedTree::Kind::Text;
    item.mode = text_mode;
    item.parent = parent_for_insert();
    item.raw = t;
    // Adjacent texts are one node in the parser's tree; its text is theirs
    // joined, which is all a reader sees.
    add_item(item);
  }

  void push(uint32_t item, const Name& name) { stack_.push_back({item, name}); }
  void push(uint32_t item, TagId id) { stack_.push_back({item, {id, TAGS[id].name}}); }
  void pop() { stack_.pop_back(); }

  bool current_is(TagId id) const { return !stack_.empty() && stack_.back().name.id == id; }
  bool current_is(const Name& name) const { return !stack_.empty() && same(stack_.back().name, name); }

  bool listed(uint32_t item) const {
    for (size_t k = formatting_.size(); k-- > 0;)
      if (formatting_[k].item == item) return true;
    return false;
  }

  void unlist(uint32_t item) {
    for (size_t k = formatting_.size(); k-- > 0;) {
      if (formatting_[k].item == item) {
        formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(k));
        return;
      }
    }
  }

  void clear_formatting_to_marker() {
    while (!formatting_.empty()) {
      const uint32_t last = formatting_.back().item;
      formatting_.pop_back();
      if (last == MARKER) return;
    }
  }

  // Pops up to and including the innermost element named `id`. An element
  // popped on the way that is still a listed formatting element would be
  // re-opened later: declined, unless `clearing` (the list is cleared to its
  // marker next).
  bool pop_until(TagId id, bool clearing) {
    while (!stack_.empty()) {
      const Open top = stack_.back();
      stack_.pop_back();
      if (top.name.id == id) {
        if (!clearing) unlist(top.item);
        return true;
      }
      if (!clearing && listed(top.item)) return false;
    }
    return false;
  }

  static bool bounds(TagId t, Scope scope) {
    switch (scope) {
      case Scope::Table: return t == K("html") || t == K("table") || t == K("template");
      case Scope::Select: return t != K("optgroup") && t != K("option");
      case Scope::ListItem: return has(t, SCOPE) || t == K("ol") || t == K("ul");
      case Scope::Button: return has(t, SCOPE) || t == K("button");
      case Scope::Default: return has(t, SCOPE);
    }
    return true;
  }

  bool in_scope(TagId id, Scope scope) const {
    for (size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].name.id == id) return true;
      if (bounds(stack_[k].name.id, scope)) return false;
    }
    return false;
  }

  bool heading_in_scope() const {
    for (size_t k = stack_.size(); k-- > 0;) {
      if (has(stack_[k].name.id, HEADING)) return true;
      if (bounds(stack_[k].name.id, Scope::Default)) return false;
    }
    return false;
  }

  // Pops the elements closed implicitly (dd, dt, li, optgroup, option, p, rb,
  // rp, rt, rtc), except `except`.
  void generate_implied_end_tags(TagId except = OTHER) {
    while (!stack_.empty() && stack_.back().name.id != except && has(stack_.back().name.id, IMPLIED_END)) pop();
  }

  bool close_p() {
    generate_implied_end_tags(K("p"));
    return pop_until(K("p"), false);
  }

  bool close_p_if_open() { return !in_scope(K("p"), Scope::Button) || close_p(); }

  void clear_to_table_context() {
    while (!stack_.empty() && !current_is(K("table")) && !current_is(K("html"))) pop();
  }
  void clear_to_table_body() {
    while (!stack_.empty() && !current_is(K("tbody")) && !current_is(K("tfoot")) && !current_is(K("thead")) &&
           !current_is(K("html")))
      pop();
  }
  void clear_to_row() {
    while (!stack_.empty() && !current_is(K("tr")) && !current_is(K("html"))) pop();
  }

  bool close_cell() {
    generate_implied_end_tags();
    while (!stack_.empty() && !current_is(K("td")) && !current_is(K("th"))) pop();
    if (stack_.empty()) return false;
    pop();
    clear_formatting_to_marker();
    mode_ = InRow;
    return true;
  }

  void close_caption() {
    generate_implied_end_tags();
    pop_until(K("caption"), true);
    clear_formatting_to_marker();
    mode_ = InTable;
  }

  // A second <html> or <body> tag adds its attributes to the open element
  // (stack_[k]) that lacks them: taken when the element has none the tree
  // keeps, declined when both lists would have to be merged.
  bool merge_attributes(size_t k) {
    if (stack_.size() <= k) return false;
    if (attrs_from_ == tree_.attrs.size()) return true;  // nothing kept to add
    html::ScannedTree::Item& item = tree_.items[stack_[k].item];
    if (item.attrs_begin != item.attrs_end) return false;
    item.attrs_begin = static_cast<uint32_t>(attrs_from_);
    item.attrs_end = static_cast<uint32_t>(tree_.attrs.size());
    attrs_end_ = tree_.attrs.size();
    return true;
  }

  // The insertion mode the open elements call for, after a table or a
  // select closed.
  bool reset_mode() {
    for (size_t k = stack_.size(); k-- > 0;) {
      const TagId t = stack_[k].name.id;
      if ((t == K("td") || t == K("th")) && k > 0) {
        mode_ = InCell;
        return true;
      }
      if (t == K("tr")) {
        mode_ = InRow;
        return true;
      }
      if (t == K("tbody") || t == K("thead") || t == K("tfoot")) {
        mode_ = InTableBody;
        return true;
      }
      if (t == K("table")) {
        mode_ = InTable;
        return true;
      }
      if (t == K("body")) {
        mode_ = InBody;
        return true;
      }
      if (t == K("caption")) {
        mode_ = InCaption;
        return true;
      }
      if (t == K("colgroup")) {
        mode_ = InColumnGroup;
        return true;
      }
      if (t == K("select") || t == K("template") || t == K("head") || t == K("frameset") || t == K("html"))
        return false;
    }
    return false;
  }

  void open_html() {
    push(insert_implied("html"), K("html"));
    mode_ = BeforeHead;
  }
  void open_head() {
    head_ = insert_implied("head");
    push(head_, K("head"));
    mode_ = InHead;
  }
  void open_body() {
    push(insert_implied("body"), K("body"));
    mode_ = InBody;
  }

  // Before the body, the next step towards it that content implies.
  bool implied_before_body() {
    switch (mode_) {
      case Initial:
      case BeforeHtml: open_html(); return true;
      case BeforeHead: open_head(); return true;
      case InHead:
        pop();
        mode_ = AfterHead;
        return true;
      case InHeadNoscript:
        pop();
        mode_ = InHead;
        return true;
      case AfterHead: open_body(); return true;
      default: return false;
    }
  }

  bool open_text(const Tag& tag, const Name& name) {
    push(insert(tag), name);
    text_return_ = mode_;
    mode_ = Text;
    if (name.id == K("textarea")) skip_newline_ = true;
    return true;
  }

  bool depth_ok() const { return stack_.size() + 8 < html::MAX_TREE_DEPTH; }

  // Whether the tag holds an attribute that marks an element for a reader:
  // inside an image, the parser may name attributes differently.
  bool marked() const {
    for (size_t k = attrs_from_; k < tree_.attrs.size(); ++k) {
      const std::string_view n = html::SCANNED_ATTRS[tree_.attrs[k].name];
      if (n.starts_with("item") || n.starts_with("data-")) return true;
    }
    return false;
  }

  bool start_tag(const Tag& tag) {
    attrs_end_ = attrs_from_;
    Name name;
    if (!name_of(tag, name)) return false;
    const TagId t = name.id;
    if (svg_depth_ > 0) {
      if (marked() || !depth_ok()) return false;
      const uint32_t at = insert(tag);
      if (!tag.self_closing) {
        push(at, name);
        if (t == K("svg")) ++svg_depth_;
      }
      return true;
    }
    for (;;) {
      switch (mode_) {
        case Initial:
        case BeforeHtml:
          if (t == K("html")) {
            push(insert(tag), name);
            mode_ = BeforeHead;
            return true;
          }
          open_html();
          continue;
        case BeforeHead:
          if (t == K("html")) return merge_attributes(0);
          if (t == K("head")) {
            head_ = insert(tag);
            push(head_, name);
            mode_ = InHead;
            return true;
          }
          open_head();
          continue;
        case InHead:
          if (has(t, HEAD_VOID)) {
            insert(tag);
            return true;
          }
          if (t == K("title") || t == K("style") || t == K("script") || t == K("noframes")) return open_text(tag, name);
          if (t == K("noscript")) {
            push(insert(tag), name);
            mode_ = InHeadNoscript;
            return true;
          }
          if (t == K("head")) return true;  // ignored
          if (t == K("html")) return merge_attributes(0);
          if (t == K("template")) return false;
          pop();  // the head
          mode_ = AfterHead;
          continue;
        case InHeadNoscript:
          if (t == K("meta") || t == K("link") || t == K("basefont") || t == K("bgsound")) {
            insert(tag);
            return true;
          }
          if (t == K("style") || t == K("noframes")) return open_text(tag, name);
          if (t == K("head") || t == K("noscript")) return true;  // ignored
          if (t == K("html")) return merge_attributes(0);
          pop();  // the noscript, and the head reads the tag
          mode_ = InHead;
          continue;
        case AfterHead:
          if (t == K("body")) {
            push(insert(tag), name);
            mode_ = InBody;
            return true;
          }
          if (has(t, HEAD_VOID) || t == K("title") || t == K("style") || t == K("script") || t == K("noframes")) {
            // Back into the head, which takes it.
            push(head_, K("head"));
            if (has(t, HEAD_VOID)) {
              insert(tag);
              pop();
              return true;
            }
            after_text_pop_head_ = true;
            return open_text(tag, name);
          }
          if (t == K("head") || t == K("html") || t == K("frameset") || t == K("template")) return false;
          open_body();
          continue;
        case InBody:
          return start_in_body(tag, name);
        case InCell:
          if (t == K("td") || t == K("th") || t == K("tr") || t == K("tbody") || t == K("thead") || t == K("tfoot") ||
              t == K("caption") || t == K("col") || t == K("colgroup")) {
            if (!in_scope(K("td"), Scope::Table) && !in_scope(K("th"), Scope::Table)) return false;
            if (!close_cell()) return false;
            continue;
          }
          return start_in_body(tag, name);
        case InCaption:
          if (t == K("caption") || t == K("col") || t == K("colgroup") || t == K("tbody") || t == K("td") ||
              t == K("tfoot") || t == K("th") || t == K("thead") || t == K("tr")) {
            if (!in_scope(K("caption"), Scope::Table)) return false;
            close_caption();
            continue;
          }
          return start_in_body(tag, name);
        case InColumnGroup:
          if (t == K("col")) {
            insert(tag);
            return true;
          }
          if (t == K("html")) return merge_attributes(0);
          if (t == K("template") || !current_is(K("colgroup"))) return false;
          pop();
          mode_ = InTable;
          continue;
        case InTable:
          if (t == K("caption")) {
            clear_to_table_context();
            formatting_.push_back({MARKER, OTHER});
            push(insert(tag), name);
            mode_ = InCaption;
            return true;
          }
          if (t == K("colgroup") || t == K("col")) {
            clear_to_table_context();
            if (t == K("colgroup")) {
              push(insert(tag), name);
              mode_ = InColumnGroup;
              return true;
            }
            push(insert_implied("colgroup"), K("colgroup"));
            mode_ = InColumnGroup;
            continue;
          }
          if (t == K("tbody") || t == K("thead") || t == K("tfoot")) {
            clear_to_table_context();
            push(insert(tag), name);
            mode_ = InTableBody;
            return true;
          }
          if (t == K("tr") || t == K("td") || t == K("th")) {
            clear_to_table_context();
            push(insert_implied("tbody"), K("tbody"));
            mode_ = InTableBody;
            continue;
          }
          if (t == K("style") || t == K("script")) return open_text(tag, name);
          if (t == K("input") && tag.has_type && !tag.type_has_reference && equals_nocase(tag.type, "hidden")) {
            insert(tag);
            return true;
          }
          return false;
        case InTableBody:
          if (t == K("tr")) {
            clear_to_table_body();
            push(insert(tag), name);
            mode_ = InRow;
            return true;
          }
          if (t == K("td") || t == K("th")) {
            clear_to_table_body();
            push(insert_implied("tr"), K("tr"));
            mode_ = InRow;
            continue;
          }
          if (t == K("tbody") || t == K("thead") || t == K("tfoot") || t == K("caption") || t == K("col") ||
              t == K("colgroup")) {
            if (!in_scope(K("tbody"), Scope::Table) && !in_scope(K("thead"), Scope::Table) &&
                !in_scope(K("tfoot"), Scope::Table))
              return false;
            clear_to_table_body();
            pop();
            mode_ = InTable;
            continue;
          }
          if (t == K("style") || t == K("script")) return open_text(tag, name);
          return false;
        case InRow:
          if (t == K("td") || t == K("th")) {
            clear_to_row();
            push(insert(tag), name);
            formatting_.push_back({MARKER, OTHER});
            mode_ = InCell;
            return true;
          }
          if (t == K("tr") || t == K("tbody") || t == K("thead") || t == K("tfoot") || t == K("caption") ||
              t == K("col") || t == K("colgroup")) {
            if (!in_scope(K("tr"), Scope::Table)) return false;
            clear_to_row();
            pop();  // the row
            mode_ = InTableBody;
            continue;
          }
          if (t == K("style") || t == K("script")) return open_text(tag, name);
          return false;
        case InSelect:
          if (t == K("option")) {
            if (current_is(K("option"))) pop();
            push(insert(tag), name);
            return true;
          }
          if (t == K("optgroup")) {
            if (current_is(K("option"))) pop();
            if (current_is(K("optgroup"))) pop();
            push(insert(tag), name);
            return true;
          }
          if (t == K("script")) return open_text(tag, name);
          return false;
        case Text:
          return false;
      }
    }
  }

  bool start_in_body(const Tag& tag, const Name& name) {
    const TagId t = name.id;
    if (t == K("html")) return merge_attributes(0);
    if (t == K("body")) return stack_.size() < 2 || stack_[1].name.id != K("body") || merge_attributes(1);
    if (has(t, DECLINED) || !depth_ok()) return false;
    if (has(t, HEAD_VOID)) {
      insert(tag);
      return true;
    }
    if (has(t, RAW_TEXT)) {
      if (t == K("xmp") && !close_p_if_open()) return false;
      return open_text(tag, name);
    }
    if (has(t, CLOSES_P)) {
      if (!close_p_if_open()) return false;
      push(insert(tag), name);
      return true;
    }
    if (has(t, HEADING)) {
      if (!close_p_if_open()) return false;
      if (!stack_.empty() && has(stack_.back().name.id, HEADING)) pop();
      push(insert(tag), name);
      return true;
    }
    if (t == K("pre") || t == K("listing")) {
      if (!close_p_if_open()) return false;
      push(insert(tag), name);
      skip_newline_ = true;
      return true;
    }
    if (t == K("form")) {
      if (form_ != NONE) return true;  // ignored
      if (!close_p_if_open()) return false;
      form_ = insert(tag);
      push(form_, name);
      return true;
    }
    if (t == K("li") || t == K("dd") || t == K("dt")) {
      for (size_t k = stack_.size(); k-- > 0;) {
        const TagId n = stack_[k].name.id;
        if (t == K("li") ? n == K("li") : (n == K("dd") || n == K("dt"))) {
          generate_implied_end_tags(n);
          if (!pop_until(n, false)) return false;
          break;
        }
        if (has(n, SPECIAL) && n != K("address") && n != K("div") && n != K("p")) break;
      }
      if (!close_p_if_open()) return false;
      push(insert(tag), name);
      return true;
    }
    if (t == K("button")) {
      if (in_scope(K("button"), Scope::Default)) {
        generate_implied_end_tags();
        if (!pop_until(K("button"), false)) return false;
      }
      push(insert(tag), name);
      return true;
    }
    if (has(t, FORMATTING)) {
      size_t same_kind = 0;
      for (size_t k = formatting_.size(); k-- > 0 && formatting_[k].item != MARKER;)
        if (formatting_[k].id == t) ++same_kind;
      // A second <a> or <nobr> runs the adoption agency; a fourth of a kind
      // drops the first from the list.
      if (same_kind > 0 && (t == K("a") || same_kind >= 3)) return false;
      if (t == K("nobr") && in_scope(t, Scope::Default)) return false;
      const uint32_t at = insert(tag);
      push(at, name);
      formatting_.push_back({at, t});
      return true;
    }
    if (t == K("applet") || t == K("marquee") || t == K("object")) {
      push(insert(tag), name);
      formatting_.push_back({MARKER, OTHER});
      return true;
    }
    if (t == K("table")) {
      if (in_scope(K("p"), Scope::Button)) {
        if (!no_quirks_) return false;  // quirks mode leaves the <p> open
        if (!close_p()) return false;
      }
      push(insert(tag), name);
      mode_ = InTable;
      return true;
    }
    if (t == K("hr")) {
      if (!close_p_if_open()) return false;
      insert(tag);
      return true;
    }
    if (has(t, VOID)) {
      insert(tag);
      return true;
    }
    if (t == K("select")) {
      push(insert(tag), name);
      mode_ = InSelect;
      return true;
    }
    if (t == K("option") || t == K("optgroup")) {
      if (current_is(K("option"))) pop();
      push(insert(tag), name);
      return true;
    }
    if (t == K("svg")) {
      if (marked()) return false;
      const uint32_t at = insert(tag);
      if (!tag.self_closing) {
        push(at, name);
        svg_depth_ = 1;
      }
      return true;
    }
    // Table parts outside a table are ignored by the builder.
    if (t == K("tbody") || t == K("td") || t == K("tfoot") || t == K("th") || t == K("thead") || t == K("tr"))
      return false;
    push(insert(tag), name);
    return true;
  }

  bool end_in_body(const Name& name) {
    const TagId t = name.id;
    // The body stays open; what follows goes on where it was.
    if (t == K("body") || t == K("html")) return true;
    if (t == K("template")) return false;
    if (t == K("br")) {
      insert_implied("br");  // as a <br> without attributes
      return true;
    }
    if (has(t, CLOSES_BLOCK)) {
      if (!in_scope(t, Scope::Default)) return true;
      generate_implied_end_tags();
      return pop_until(t, false);
    }
    if (t == K("form")) {
      const uint32_t node = form_;
      form_ = NONE;
      if (node == NONE) return true;
      bool scoped = false;
      for (size_t k = stack_.size(); k-- > 0;) {
        if (stack_[k].item == node) {
          scoped = true;
          break;
        }
        if (bounds(stack_[k].name.id, Scope::Default)) break;
      }
      if (!scoped) return true;
      generate_implied_end_tags();
      if (stack_.back().item != node) return false;  // taken from the middle of the stack
      pop();
      return true;
    }
    if (t == K("p")) {
      if (!in_scope(K("p"), Scope::Button)) {
        insert_implied("p");  // an empty one
        return true;
      }
      return close_p();
    }
    if (t == K("li")) {
      if (!in_scope(K("li"), Scope::ListItem)) return true;
      generate_implied_end_tags(K("li"));
      return pop_until(K("li"), false);
    }
    if (t == K("dd") || t == K("dt")) {
      if (!in_scope(t, Scope::Default)) return true;
      generate_implied_end_tags(t);
      return pop_until(t, false);
    }
    if (has(t, HEADING)) {
      if (!heading_in_scope()) return true;
      generate_implied_end_tags();
      while (!stack_.empty()) {
        const Open top = stack_.back();
        stack_.pop_back();
        if (has(top.name.id, HEADING)) return true;
        if (listed(top.item)) return false;
      }
      return false;
    }
    if (has(t, FORMATTING)) return adoption_agency(name);
    if (t == K("applet") || t == K("marquee") || t == K("object")) {
      if (!in_scope(t, Scope::Default)) return true;
      generate_implied_end_tags();
      if (!pop_until(t, true)) return false;
      clear_formatting_to_marker();
      return true;
    }
    return any_other_end_tag(name);
  }

  // The adoption agency where it only closes: the formatting element is open
  // and in scope with nothing special or listed inside it.
  bool adoption_agency(const Name& name) {
    if (current_is(name) && !listed(stack_.back().item)) {
      pop();
      return true;
    }
    uint32_t element = NONE;
    for (size_t k = formatting_.size(); k-- > 0 && formatting_[k].item != MARKER;) {
      if (formatting_[k].id == name.id) {
        element = formatting_[k].item;
        break;
      }
    }
    if (element == NONE) return any_other_end_tag(name);
    size_t at = stack_.size();
    for (size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].item == element) {
        at = k;
        break;
      }
      if (bounds(stack_[k].name.id, Scope::Default)) return true;  // not in scope: ignored
    }
    if (at == stack_.size()) return false;
    for (size_t k = at + 1; k < stack_.size(); ++k)
      if (has(stack_[k].name.id, SPECIAL) || listed(stack_[k].item)) return false;
    stack_.resize(at);
    unlist(element);
    return true;
  }

  bool any_other_end_tag(const Name& name) {
    for (size_t k = stack_.size(); k-- > 0;) {
      if (same(stack_[k].name, name)) {
        for (size_t j = k + 1; j < stack_.size(); ++j)
          if (listed(stack_[j].item)) return false;
        stack_.resize(k);
        return true;
      }
      if (has(stack_[k].name.id, SPECIAL)) return true;  // ignored
    }
    return true;
  }

  html::ScannedTree tree_;
  std::vector<Open> stack_;
  std::vector<Listed> formatting_;  // the list of active formatting elements
  size_t attrs_from_ = 0;             // the current tag's kept attributes in tree_.attrs
  size_t attrs_end_ = 0;              // ... of which an inserted element took those before this
  ModeId mode_ = Initial;
  ModeId text_return_ = InBody;
  uint32_t head_ = NONE;
  uint32_t form_ = NONE;
  size_t svg_depth_ = 0;
  bool no_quirks_ = false;
  bool skip_newline_ = false;
  bool after_text_pop_head_ = false;
};

// With a tree builder (BUILDS), the scan also hands it every token; without
// one, none of that code is compiled into the loop.
template <bool BUILDS>
class Scanner {
 public:
  Scanner(std::string_view html, TreeBuilder* tree) : s_(html), tree_(tree) {}

  // False when the page holds markup the scan does not follow exactly.
  bool run() {
    const size_t n = s_.size();
    size_t text_from = 0;  // where the text since the last token began
    for (;;) {
      const void* lt = i_ < n ? std::memchr(s_.data() + i_, '<', n - i_) : nullptr;
      if (lt == nullptr) break;
      const size_t at = static_cast<size_t>(static_cast<const char*>(lt) - s_.data());
      i_ = at + 1;
      // A "<" or "</" that ends the page is text to the tokenizer, but the
      // parser makes an element of it.
      if constexpr (BUILDS) {
        if (i_ >= n || (s_[i_] == '/' && i_ + 1 >= n)) return false;
      }
      if (i_ >= n) break;
      const char c = s_[i_];
      const bool token = c == '!' || c == '?' || is_alpha(c) || (c == '/' && i_ + 1 < n);
      if (!token) continue;  // a "<" in text
      if constexpr (BUILDS) {
        if (!tree_->text(text_from, at, TextMode::Data)) return false;
      }
      bool handled = true;
      if (c == '!') {
        handled = markup_declaration();
      } else if (c == '/') {
        handled = end_tag();
      } else if (c == '?') {
        handled = bogus_comment(i_);
      } else {
        handled = start_tag();
      }
      if (!handled) return false;
      text_from = i_;
    }
    if constexpr (BUILDS) {
      if (!tree_->text(text_from, n, TextMode::Data)) return false;
    }
    return true;
  }

  // After run(): the JSON-LD blocks read, unless a table could have put them
  // in another order (the tree moves some content before a table).
  std::optional<PageScan> blocks() {
    if (blocks_in_tables_ > 1) return std::nullopt;
    return std::move(scan_);
  }

 private:
  using TextMode = html::ScannedTree::TextMode;

  // A bogus comment runs from `from` to the next ">".
  bool bogus_comment(size_t from) {
    const size_t close = s_.find('>', from);
    if (close == NPOS) return false;
    i_ = close + 1;
    return true;
  }

  // At the "!" of "<!".
  bool markup_declaration() {
    const std::string_view rest = s_.substr(i_ + 1);
    if (rest.starts_with("--")) return comment(i_ + 3);
    if (rest.size() >= 7 && equals_nocase(rest.substr(0, 7), "doctype")) {
      const size_t from = i_ + 1;
      if (!bogus_comment(i_)) return false;
      if constexpr (BUILDS) {
        // The parser drops the text after a doctype with a form feed or
        // another control character in it.
        const std::string_view decl = s_.substr(from, i_ - 1 - from);
        for (char c : decl)
          if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == '\x7f') return false;
        tree_->doctype(decl);
      }
      return true;
    }
    // A CDATA section is text inside foreign content, a bogus comment elsewhere.
    if (rest.starts_with("[CDATA[") && in_svg()) return false;
    return bogus_comment(i_ + 1);
  }

  // `body` is just past "<!--". The short closings ("<!-->", "<!--->") and
  // "--!>" are declined: parsers of different ages read them differently.
  bool comment(size_t body) {
    if (body < s_.size() && (s_[body] == '>' || s_.substr(body).starts_with("->"))) return false;
    const size_t close = s_.find("-->", body);
    if (close == NPOS) return false;
    if (s_.substr(body, close + 3 - body).find("--!>") != NPOS) return false;
    i_ = close + 3;
    return true;
  }

  // At the "/" of "</".
  bool end_tag() {
    const char c = s_[i_ + 1];
    if (c == '>') {
      // Nothing to the tokenizer; the parser keeps it as text.
      if constexpr (BUILDS) return false;
      i_ += 2;
      return true;
    }
    if (!is_alpha(c)) return bogus_comment(i_ + 1);
    ++i_;
    Tag tag;
    if (!read_tag(s_, i_, tag)) return false;
    if constexpr (BUILDS) tag.id = tag_id(tag.name());
    if (!end_tag_read(tag)) return false;
    if constexpr (BUILDS) return tree_->end(tag);
    return true;
  }

  bool end_tag_read(const Tag& tag) {
    if (in_svg()) {
      if (tag.is("svg")) {
        --svg_depth_;
        in_svg_text_ = false;
        return true;
      }
      if (tag.is("title") || tag.is("desc")) {
        in_svg_text_ = false;
        return true;
      }
      return is_plain_svg_element(tag.name());
    }
    if (tag.is("select")) in_select_ = false;
    if (tag.is("table") && open_tables_ > 0) --open_tables_;
    return true;
  }

  // At the first letter of a start tag's name.
  bool start_tag() {
    Tag tag;
    if constexpr (BUILDS) {
      tag.kept = &tree_->attrs();
      tag.kept_from = tag.kept->size();
      tag.foreign = in_svg();
    }
    if (!read_tag(s_, i_, tag)) return false;
    const std::string_view name = tag.name();
    tag.id = tag_id(name);
    // What the tag's text is read as, when it is a raw-text or RCDATA element.
    std::optional<TextMode> text_mode;
    if (!in_svg() && !in_select_ && !has(tag.id, SCANNED)) {
      // Most tags: nothing changes how the tokenizer reads on.
    } else if (in_svg()) {
      // Inside <title> and <desc> of an image, tags are HTML again. An
      // image's element is closed at once by a "/" anywhere in its tag, for
      // the parser; only one right before the ">" closes it for the tokenizer.
      if (in_svg_text_ || tag.stray_slash) return false;
      if (name == "svg") {
        if (!tag.self_closing) ++svg_depth_;
      } else if (name == "title" || name == "desc") {
        in_svg_text_ = !tag.self_closing;
      } else if (!is_plain_svg_element(name)) {
        return false;
      }
    } else if (in_select_) {
      // A select ignores most tags, raw-text ones included, so the tokenizer
      // reads on as data where it would not elsewhere.
      if (name == "script") {
        text_mode = TextMode::Raw;
      } else if (name != "option" && name != "optgroup" && name != "hr") {
        return false;
      }
    } else if (has(tag.id, RAW_TEXT)) {
      text_mode = tag.id == K("textarea") || tag.id == K("title") ? TextMode::Data : TextMode::Raw;
    } else if (name == "template" || name == "plaintext" || name == "frameset" || name == "math") {
      return false;
    } else if (name == "svg") {
      if (tag.stray_slash) return false;
      if (!tag.self_closing) svg_depth_ = 1;
    } else if (name == "select") {
      in_select_ = true;
    } else if (name == "table") {
      ++open_tables_;
    }
    if constexpr (BUILDS) {
      if (!tree_->start(tag, tag.kept_from)) return false;
    }
    if (!text_mode) return true;
    return name == "script" ? script(tag) : skip_raw_text(name, *text_mode);
  }

  // Just past a raw-text or RCDATA start tag: on past its end tag.
  bool skip_raw_text(std::string_view name, TextMode mode) {
    const size_t start = i_;
    const size_t end = raw_text_end(s_, i_, name);
    if (end == NPOS) return false;
    if constexpr (BUILDS) {
      // The parser reads such a text differently (decoding its references)
      // once it holds what could start another end tag.
      for (size_t at = s_.find("</", start); at < end; at = s_.find("</", at + 2))
        if (is_alpha(s_[at + 2])) return false;
    }
    if (!end_text(start, end, mode)) return false;
    i_ = end + 2;
    Tag tag;
    return read_tag(s_, i_, tag);
  }

  bool end_text(size_t start, size_t end, TextMode mode) {
    if constexpr (BUILDS) {
      if (!tree_->text(start, end, mode)) return false;
      tree_->end_text();
    }
    return true;
  }

  bool script(const Tag& tag) {
    if (tag.type_has_reference) return false;
    const size_t start = i_;
    const size_t end = raw_text_end(s_, i_, "script");
    if (end == NPOS) return false;
    const std::string_view text = s_.substr(start, end - start);
    if (may_nest_scripts(text)) return false;
    if (!end_text(start, end, TextMode::Raw)) return false;
    i_ = end + 2;
    Tag end_tag;
    if (!read_tag(s_, i_, end_tag)) return false;
    if (tag.has_type && equals_nocase(tag.type, "application/ld+json")) {
      scan_.jsonld_blocks.push_back(html::as_parsed(text));
      if (open_tables_ > 0) ++blocks_in_tables_;
    }
    return true;
  }

  bool in_svg() const { return svg_depth_ > 0; }

  std::string_view s_;
  TreeBuilder* tree_;
  size_t i_ = 0;
  PageScan scan_;
  size_t svg_depth_ = 0;     // open <svg> elements
  bool in_svg_text_ = false;  // inside an image's <title> or <desc>
  bool in_select_ = false;
  // Tables opened and not yet closed; never fewer than the tree has open (a
  // <table> inside a table closes it, which is not counted).
  size_t open_tables_ = 0;
  size_t blocks_in_tables_ = 0;  // blocks read while a table was open
};

}  // namespace

std::optional<PageScan> scan_page(std::string_view html) {
  Scanner<false> scanner(html, nullptr);
  if (!scanner.run()) return std::nullopt;
  return scanner.blocks();
}

std::optional<html::Document> scan_document(std::string_view html) {
  TreeBuilder tree(html);
  Scanner<true> scanner(html, &tree);
  if (!scanner.run()) return std::nullopt;
  std::optional<html::ScannedTree> built = tree.finish();
  if (!built) return std::nullopt;
  return html::Document::from_scan(std::move(*built));
}

}  // namespace vyr::extract
