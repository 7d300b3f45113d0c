#include "extract/html_tree_builder.h"

namespace vyr::extract::scan {

TreeBuilder::TreeBuilder(std::string_view page) : tree_(html::ScannedTree::reused()) {
  tree_.page = page;
  tree_.items.emplace_back();  // the document
}

// A declined page's tree leaves its storage for the next.
TreeBuilder::~TreeBuilder() { html::ScannedTree::give_back(std::move(tree_)); }

void TreeBuilder::doctype(std::string_view decl) {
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

bool TreeBuilder::text(size_t from, size_t to, Mode text_mode) {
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

bool TreeBuilder::start(const Tag& tag, size_t attrs_from) {
  attrs_from_ = attrs_from;
  const bool ok = start_tag(tag);
  // Attributes of a tag that made no element are dropped.
  if (tree_.attrs.size() > attrs_end_) tree_.attrs.resize(attrs_end_);
  return ok;
}

void TreeBuilder::end_text() {
  pop();
  mode_ = text_return_;
  if (after_text_pop_head_) {
    after_text_pop_head_ = false;
    pop();
  }
}

std::optional<html::ScannedTree> TreeBuilder::finish() {
  if (mode_ == Text) return std::nullopt;
  // The end of the page implies what is missing up to the body.
  while (mode_ < InBody) implied_before_body();
  return std::move(tree_);
}

bool TreeBuilder::same(const Name& a, const Name& b) {
  return a.id == b.id && (a.id != OTHER || equals_nocase_both(a.raw, b.raw));
}

bool TreeBuilder::equals_nocase_both(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (lower(a[k]) != lower(b[k])) return false;
  return true;
}

// False for a name the scan does not compare safely (NUL or non-ASCII
// bytes, which the tokenizer replaces).
bool TreeBuilder::name_of(const Tag& tag, Name& name) {
  name.raw = tag.raw_name;
  for (char c : tag.raw_name)
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
  name.id = tag.id;
  return true;
}

uint32_t TreeBuilder::add_item(const html::ScannedTree::Item& item) {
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

// An element for the tag, with its kept attributes, as the current node's
// last child.
uint32_t TreeBuilder::insert(const Tag& tag) {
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

uint32_t TreeBuilder::insert_implied(std::string_view name) {
  html::ScannedTree::Item item;
  item.kind = html::ScannedTree::Kind::Element;
  item.parent = parent_for_insert();
  item.raw = name;
  item.plain_name = true;
  item.attrs_begin = item.attrs_end = static_cast<uint32_t>(attrs_end_);
  return add_item(item);
}

void TreeBuilder::add_text(std::string_view t, Mode text_mode) {
  html::ScannedTree::Item item;
  item.kind = html::ScannedTree::Kind::Text;
  item.mode = text_mode;
  item.parent = parent_for_insert();
  item.raw = t;
  // Adjacent texts are one node in the parser's tree; its text is theirs
  // joined, which is all a reader sees.
  add_item(item);
}

bool TreeBuilder::listed(uint32_t item) const {
  for (size_t k = formatting_.size(); k-- > 0;)
    if (formatting_[k].item == item) return true;
  return false;
}

void TreeBuilder::unlist(uint32_t item) {
  for (size_t k = formatting_.size(); k-- > 0;) {
    if (formatting_[k].item == item) {
      formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(k));
      return;
    }
  }
}

void TreeBuilder::clear_formatting_to_marker() {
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
bool TreeBuilder::pop_until(TagId id, bool clearing) {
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

bool TreeBuilder::bounds(TagId t, Scope scope) {
  switch (scope) {
    case Scope::Table: return t == K("html") || t == K("table") || t == K("template");
    case Scope::Select: return t != K("optgroup") && t != K("option");
    case Scope::ListItem: return has(t, SCOPE) || t == K("ol") || t == K("ul");
    case Scope::Button: return has(t, SCOPE) || t == K("button");
    case Scope::Default: return has(t, SCOPE);
  }
  return true;
}

bool TreeBuilder::in_scope(TagId id, Scope scope) const {
  for (size_t k = stack_.size(); k-- > 0;) {
    if (stack_[k].name.id == id) return true;
    if (bounds(stack_[k].name.id, scope)) return false;
  }
  return false;
}

bool TreeBuilder::heading_in_scope() const {
  for (size_t k = stack_.size(); k-- > 0;) {
    if (has(stack_[k].name.id, HEADING)) return true;
    if (bounds(stack_[k].name.id, Scope::Default)) return false;
  }
  return false;
}

// Pops the elements closed implicitly (dd, dt, li, optgroup, option, p, rb,
// rp, rt, rtc), except `except`.
void TreeBuilder::generate_implied_end_tags(TagId except) {
  while (!stack_.empty() && stack_.back().name.id != except && has(stack_.back().name.id, IMPLIED_END)) pop();
}

bool TreeBuilder::close_p() {
  generate_implied_end_tags(K("p"));
  return pop_until(K("p"), false);
}

bool TreeBuilder::close_p_if_open() { return !in_scope(K("p"), Scope::Button) || close_p(); }

void TreeBuilder::clear_to_table_context() {
  while (!stack_.empty() && !current_is(K("table")) && !current_is(K("html"))) pop();
}

void TreeBuilder::clear_to_table_body() {
  while (!stack_.empty() && !current_is(K("tbody")) && !current_is(K("tfoot")) && !current_is(K("thead")) &&
         !current_is(K("html")))
    pop();
}

void TreeBuilder::clear_to_row() {
  while (!stack_.empty() && !current_is(K("tr")) && !current_is(K("html"))) pop();
}

bool TreeBuilder::close_cell() {
  generate_implied_end_tags();
  while (!stack_.empty() && !current_is(K("td")) && !current_is(K("th"))) pop();
  if (stack_.empty()) return false;
  pop();
  clear_formatting_to_marker();
  mode_ = InRow;
  return true;
}

void TreeBuilder::close_caption() {
  generate_implied_end_tags();
  pop_until(K("caption"), true);
  clear_formatting_to_marker();
  mode_ = InTable;
}

// A second <html> or <body> tag adds its attributes to the open element
// (stack_[k]) that lacks them: taken when the element has none the tree
// keeps, declined when both lists would have to be merged.
bool TreeBuilder::merge_attributes(size_t k) {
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
bool TreeBuilder::reset_mode() {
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

void TreeBuilder::open_html() {
  push(insert_implied("html"), K("html"));
  mode_ = BeforeHead;
}

void TreeBuilder::open_head() {
  head_ = insert_implied("head");
  push(head_, K("head"));
  mode_ = InHead;
}

void TreeBuilder::open_body() {
  push(insert_implied("body"), K("body"));
  mode_ = InBody;
}

// Before the body, the next step towards it that content implies.
bool TreeBuilder::implied_before_body() {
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

bool TreeBuilder::open_text(const Tag& tag, const Name& name) {
  push(insert(tag), name);
  text_return_ = mode_;
  mode_ = Text;
  if (name.id == K("textarea")) skip_newline_ = true;
  return true;
}

// Whether the tag holds an attribute that marks an element for a reader:
// inside an image, the parser may name attributes differently.
bool TreeBuilder::marked() const {
  for (size_t k = attrs_from_; k < tree_.attrs.size(); ++k) {
    const std::string_view n = html::SCANNED_ATTRS[tree_.attrs[k].name];
    if (n.starts_with("item") || n.starts_with("data-")) return true;
  }
  return false;
}

}  // namespace vyr::extract::scan
