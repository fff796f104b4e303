/*
 * Runs JSON text through nlohmann's SAX parser and refuses it at the event where a rule is broken,
 * so a bad text is not built to the end first. run() drives a handler over the text with iterators
 * that move one shared Cursor, from which the handler works out line and column for its errors.
 * DocumentHandler builds the whole text as one value; RecordHandler builds only the members listed
 * in a Field table and hands each to its reader as soon as it is complete. Both build through
 * DomBuilder. The typed readers then check finished values, which read_parsed_object() also takes
 * directly.
 */
#include "common/json_read.h"

#include <iterator>
#include <limits>
#include <set>

#include "common/json_write.h"

namespace qn::json {

namespace {

using Sax = nlohmann::json_sax<Value>;

// Where the lexer stands. The lexer's own position is not handed to the SAX
// handlers, and error texts must say where in the document the problem is.
struct Cursor {
  // The next character the lexer has not read yet. run() must set it before the parse starts.
  const char* p = nullptr;
  bool eof = false;  // the lexer has tried to read past the end
};

// An input iterator over the text that moves the shared cursor.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // A null `fixed` makes the moving iterator. Its copies share the cursor, so the copy the parser
  // keeps moves the same position that fail() reads.
  CountingIterator(Cursor* cursor, const char* fixed) : cursor_(cursor), fixed_(fixed) {}
  reference operator*() const { return *where(); }
  CountingIterator& operator++() {
    ++cursor_->p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // The input adapter compares with the end only when it reads a character.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    const bool at_end = a.where() == b.where();
    // fail() needs this for numbers: in the text `5` nothing follows the digit, so no character
    // was read ahead and the column stays 1; in `5 ` the space was read and is taken off again.
    if (at_end) a.cursor_->eof = true;
    return at_end;
  }

 private:
  [[nodiscard]] const char* where() const { return fixed_ != nullptr ? fixed_ : cursor_->p; }
  Cursor* cursor_;
  const char* fixed_;  // set for the end iterator, which does not move
};

// Builds a value from SAX events, refusing a key repeated within one object.
template <typename V>
class DomBuilder {
 public:
  // Each returns false with error() set when the event cannot be taken.
  bool scalar(V v) {
    place(std::move(v));
    return true;
  }
  bool start(V container) {
    V* slot = place(std::move(container));
    // The stack points into the unfinished tree. The pointers hold because only the innermost open
    // container grows; a parent gets its next element after the child has been popped.
    stack_.push_back(slot);
    return true;
  }
  bool key(const std::string& k) {
    V& obj = *stack_.back();
    // Checked before the insert, since operator[] would return the first value's slot and the
    // second value would silently replace it.
    if (obj.contains(k)) {
      duplicate_ = k;
      return false;
    }
    // This inserts a null under the key, which the next place() overwrites. A nested object moves
    // member_ away, but the outer object gets another key event before its next value.
    member_ = &obj[k];
    return true;
  }
  void end() { stack_.pop_back(); }
  [[nodiscard]] bool complete() const { return stack_.empty(); }
  [[nodiscard]] const std::string& duplicate() const { return duplicate_; }
  // Leaves the builder usable: with an empty stack the next place() assigns a new root, so
  // RecordHandler builds one member after another with the same builder.
  V take() { return std::move(root_); }

 private:
  // Stores a value as the root, as the next array element or under the last key, and returns where
  // it now lies, so that start() can push a container's address.
  V* place(V v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    V& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  V root_;
  std::vector<V*> stack_;
  V* member_ = nullptr;
  std::string duplicate_;
};

// Common ground of the two handlers: position and error bookkeeping.
class HandlerBase {
 public:
  HandlerBase(std::string_view text, Cursor* cursor) : text_(text), cursor_(cursor) {}

  // The library's message is kept without its bracketed tag and does not go through fail(), which
  // would add a second position.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    error_ = make_error(std::move(what));
    return false;
  }
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }

  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 protected:
  // Called for every opening and closing bracket: the text is refused at the
  // bracket that goes one level too deep, before that level is built.
  bool enter() { return ++nesting_ <= kMaxDepth || fail("recursion limit exceeded"); }
  void leave() { --nesting_; }

  // The text with the position where the lexer stands now.
  bool fail(std::string text) {
    // The number of characters read, which on the first line is also the 1-based column of the
    // last one. Reading `{"n":1.5}` as an integer fails after the `}` was read, at 9; the step
    // back gives 8, the last digit. Without it, a number before a line break would be reported on
    // the next line at column 0.
    std::size_t pos = static_cast<std::size_t>(cursor_->p - text_.data());
    // A number ends where the lexer sees the next character, which it has
    // then read already.
    if (after_number_ && !cursor_->eof && pos > 0) --pos;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    text += " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start);
    error_ = make_error(std::move(text));
    return false;
  }

 private:
  std::string_view text_;
  Cursor* cursor_;
  // Brackets open now, the outermost included: with kMaxDepth at 128, the 129th nested bracket is
  // refused.
  int nesting_ = 0;

 protected:
  // Set by RecordHandler, which can refuse a number. DocumentHandler leaves it false, because it
  // refuses at keys and brackets, where the lexer has not read ahead.
  bool after_number_ = false;

 private:
  std::optional<Error> error_;
};

template <typename V>
class DocumentHandler : public HandlerBase {
 public:
  using HandlerBase::HandlerBase;

  bool null() { return dom_.scalar(nullptr); }
  bool boolean(bool v) { return dom_.scalar(v); }
  bool number_integer(std::int64_t v) { return dom_.scalar(v); }
  bool number_unsigned(std::uint64_t v) { return dom_.scalar(v); }
  bool number_float(double v, const std::string&) { return dom_.scalar(v); }
  bool string(std::string& v) { return dom_.scalar(std::move(v)); }
  bool start_object(std::size_t) { return enter() && dom_.start(V::object()); }
  bool start_array(std::size_t) { return enter() && dom_.start(V::array()); }
  bool end_object() {
    leave();
    dom_.end();
    return true;
  }
  bool end_array() {
    leave();
    dom_.end();
    return true;
  }
  // A repeated key is the only reason for DomBuilder::key() to return false, so the text can name
  // it directly.
  bool key(std::string& k) { return dom_.key(k) || fail("duplicate field `" + k + "`"); }

  V take() { return dom_.take(); }

 private:
  DomBuilder<V> dom_;
};

// Reads the members of the top-level object against the table; the values of
// listed members are built as values, all others are skipped event by event.
class RecordHandler : public HandlerBase {
 public:
  // The table is kept by reference and `expected` as a view, so both must outlive the parse.
  RecordHandler(std::string_view text, Cursor* cursor, const std::vector<Field>& fields,
                std::string_view expected)
      : HandlerBase(text, cursor), fields_(fields), seen_(fields.size(), false), expected_(expected) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(std::int64_t v) { return scalar(v, true); }
  bool number_unsigned(std::uint64_t v) { return scalar(v, true); }
  bool number_float(double v, const std::string&) { return scalar(v, true); }
  bool string(std::string& v) { return scalar(std::move(v)); }

  bool start_object(std::size_t) {
    after_number_ = false;
    if (!enter()) return false;
    // The first object is the record itself. It is neither built nor counted in depth_; only what
    // its members hold is.
    if (!in_object_) {
      in_object_ = true;
      return true;
    }
    return open(Value::object());
  }
  bool start_array(std::size_t) {
    after_number_ = false;
    if (!enter()) return false;
    if (!in_object_) return top_level(Value::array());
    return open(Value::array());
  }
  bool end_object() {
    after_number_ = false;
    leave();
    // At depth 0 the bracket closes the record itself, otherwise a container inside a member.
    // end_array() needs no such test, as a top-level array was refused when it opened.
    if (depth_ == 0) return finish_object();
    return close();
  }
  bool end_array() {
    after_number_ = false;
    leave();
    return close();
  }

  bool key(std::string& k) {
    after_number_ = false;
    if (depth_ > 0) {
      // Inside an unlisted member nothing is built, so repeated keys there pass unnoticed.
      if (current_ < 0) return true;
      return dom_.key(k) || fail("field `" + fields_[current()].key + "`: duplicate field `" + k + "`");
    }
    // Stays -1 when no table entry matches, which makes the following events skip the value. An
    // unlisted key may therefore occur twice at this level too.
    current_ = -1;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == k) {
        if (seen_[i]) return fail("duplicate field `" + k + "`");
        seen_[i] = true;
        current_ = static_cast<long>(i);
        break;
      }
    }
    return true;
  }

 private:
  [[nodiscard]] std::size_t current() const { return static_cast<std::size_t>(current_); }

  bool top_level(const Value& v) { return fail(invalid_type(v, expected_).text); }

  bool scalar(Value v, bool number = false) {
    after_number_ = number;
    if (!in_object_) return top_level(v);
    if (current_ < 0) return true;
    dom_.scalar(std::move(v));
    // At depth 0 the scalar is the member's whole value; deeper down it is only a part, and
    // close() delivers the value later.
    return depth_ > 0 || deliver();
  }
  bool open(Value container) {
    // Counted for skipped members as well, or their closing bracket would be taken for the end of
    // the record.
    ++depth_;
    if (current_ >= 0) dom_.start(std::move(container));
    return true;
  }
  bool close() {
    --depth_;
    if (current_ < 0) return true;
    dom_.end();
    return depth_ > 0 || deliver();
  }
  // The value of a listed member is complete.
  bool deliver() {
    const Field& f = fields_[current()];
    // The reader runs in the middle of the parse, so targets of earlier members are already
    // written when a later member or a syntax error fails the text.
    Status s = f.read(dom_.take());
    if (!s) return fail("field `" + f.key + "`: " + s.error().text);
    return true;
  }
  bool finish_object() {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      // Only presence counts here: a required member holding null was seen, and its reader decided
      // whether null is acceptable.
      if (fields_[i].required && !seen_[i]) return fail("missing field `" + fields_[i].key + "`");
    }
    return true;
  }

  const std::vector<Field>& fields_;
  std::vector<bool> seen_;
  std::string_view expected_;
  bool in_object_ = false;
  // For `{"a":[1,{"b":2}]}` it goes 0, 1, 2, 1, 0, and the value of `a` is delivered at the `]`.
  int depth_ = 0;  // nesting below the top-level object's members
  // Index into fields_ of the member being read, or -1 for an unlisted one.
  long current_ = -1;
  DomBuilder<Value> dom_;
};

// `text` and `cursor` must be the ones the handler was made with, because fail() subtracts the
// start of its text from the cursor.
template <typename Handler>
Status run(std::string_view text, Handler& handler, Cursor* cursor) {
  // The lexer skips a byte-order mark; a JSON text does not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return make_error("expected value at line 1 column 1");
  cursor->p = text.data();
  CountingIterator first(cursor, nullptr);
  CountingIterator last(cursor, text.data() + text.size());
  const bool ok = Value::sax_parse(first, last, &handler);
  if (ok) return {};
  // A handler that stopped the parse has stored its reason; the general text below covers a
  // failure without one.
  if (handler.error()) return *handler.error();
  return make_error("unreadable JSON");
}

Error out_of_range(const Value& v, std::string_view expected) {
  return make_error("invalid value: " + describe(v) + ", expected " + std::string(expected));
}


template <typename V>
Result<V> parse_as(std::string_view text) {
  Cursor cursor;
  DocumentHandler<V> handler(text, &cursor);
  Status s = run(text, handler, &cursor);
  if (!s) return s.error();
  return handler.take();
}

}  // namespace

Result<Value> parse(std::string_view text) { return parse_as<Value>(text); }

Result<nlohmann::ordered_json> parse_ordered(std::string_view text) {
  return parse_as<nlohmann::ordered_json>(text);
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "unit value";
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Value::value_t::number_float: return "floating point `" + value.dump() + "`";
    // quote() escapes line breaks and quotation marks, so the error text stays on one line.
    case Value::value_t::string: return "string " + quote(value.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: break;
  }
  return "nothing";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return make_error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return make_error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Result<std::string> Reader<std::string>::get(const Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> Reader<bool>::get(const Value& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::int64_t> Reader<std::int64_t>::get(const Value& v) {
  // Must come before the is_number_integer() test, which is true for unsigned numbers too:
  // 9223372036854775808 would pass there and turn negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return out_of_range(v, "i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return invalid_type(v, "i64");
}

Result<std::uint64_t> Reader<std::uint64_t>::get(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Signed integers come from text with a minus sign: "-0" is still zero.
  if (v.is_number_integer()) {
    // Tested before the cast, which would turn -1 into 18446744073709551615.
    if (v.get<std::int64_t>() < 0) return out_of_range(v, "u64");
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return invalid_type(v, "u64");
}

Result<std::uint32_t> Reader<std::uint32_t>::get(const Value& v) {
  auto u = Reader<std::uint64_t>::get(v);
  // The inner error names u64, so a new one is made for u32: -1 is an integer out of range, 1.5 a
  // wrong type.
  if (!u) return v.is_number_integer() ? out_of_range(v, "u32") : invalid_type(v, "u32");
  if (*u > std::numeric_limits<std::uint32_t>::max()) return out_of_range(v, "u32");
  return static_cast<std::uint32_t>(*u);
}

Result<double> Reader<double>::get(const Value& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  // Integers are accepted too, but above 2^53 they may be rounded: 9007199254740993 reads as
  // 9007199254740992.
  return v.get<double>();
}

Result<std::vector<std::string>> Reader<std::vector<std::string>>::get(const Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Value& item : v) {
    auto s = Reader<std::string>::get(item);
    // One bad item refuses the whole list; the text describes the item but not its index.
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

Status read_object(std::string_view text, const std::vector<Field>& fields, std::string_view expected) {
  Cursor cursor;
  RecordHandler handler(text, &cursor, fields, expected);
  return run(text, handler, &cursor);
}

Status read_parsed_object(const Value& value, const std::vector<Field>& fields, std::string_view expected) {
  if (!value.is_object()) return invalid_type(value, expected);
  // A parsed object holds each key once, in ascending byte order.
  for (const auto& [key, member] : value.items()) {
    for (const Field& f : fields) {
      if (f.key != key) continue;
      Status s = f.read(member);
      if (!s) return s;
      // The first table entry with this key takes the member, as in RecordHandler::key().
      break;
    }
  }
  // Runs after the readers, so a refused value is reported ahead of a missing key.
  for (const Field& f : fields) {
    if (f.required && !value.contains(f.key)) return make_error("missing field `" + f.key + "`");
  }
  return {};
}

}  // namespace qn::json
