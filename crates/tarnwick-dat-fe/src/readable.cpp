/*
 * Turns a JSON value into indented plain text, one key to a line. Control starts in
 * render_readable and goes to render_object, which recurses into nested objects and passes arrays
 * holding objects or arrays to render_element, element by element. Arrays of scalars alone are
 * written by inline_list, the one place where the width has an effect. The text is built up in a
 * string handed down by reference.
 */
#include <algorithm>
#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/readable.hpp>

namespace tarnwick_dat::fe {

namespace {

bool is_structured(const Json& value) { return value.is_object() || value.is_array(); }

// dump() keeps the quotes and escapes of strings, so the text "12" and the number 12 stay
// distinguishable. The replace handler swaps invalid UTF-8 for a replacement character where the
// default handler would throw.
std::string scalar_text(const Json& value) {
  if (value.is_null()) return "absent";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// "[a, b, c]" broken into lines of at most `width` columns; continuation lines start one column
// right of `column`, under the first element.
std::string inline_list(const Json& list, std::size_t column, std::size_t width) {
  if (list.empty()) return "[]";
  std::string out = "[";
  std::size_t line_length = column + 1;
  bool first = true;
  for (const auto& element : list) {
    std::string token = scalar_text(element);
    if (!first) {
      // The 2 is the ", " before the token and the 1 the comma or bracket after it. With width 20
      // and 17 columns used, a one-character token needs 17 + 2 + 1 + 1 = 21 and moves to the next
      // line. The first token is never moved, and one wider than the line is written whole.
      if (line_length + 2 + token.size() + 1 > width) {
        out += ",\n" + std::string(column + 1, ' ');
        line_length = column + 1;
      } else {
        out += ", ";
        line_length += 2;
      }
    }
    out += token;
    line_length += token.size();
    first = false;
  }
  return out + "]";
}

void render_object(std::string& out, const Json& object, std::size_t indent, std::size_t width);

// One list element at `indent`: "- " and then the element, its first key on the dash's line.
void render_element(std::string& out, const Json& element, std::size_t indent, std::size_t width) {
  const std::string pad(indent, ' ');
  if (element.is_object() && !element.empty()) {
    std::string body;
    render_object(body, element, indent + 2, width);
    // The body was rendered two columns deeper, so its first line starts with indent + 2 blanks
    // and the dash replaces the first of the last two. The test for a non-empty element guarantees
    // that this position exists.
    body[indent] = '-';
    out += body;
  } else if (element.is_array() && !element.empty()) {
    out += pad + "-\n";
    for (const auto& inner : element) render_element(out, inner, indent + 2, width);
  } else if (element.is_array()) {
    out += pad + "- []\n";
  } else if (element.is_object()) {
    out += pad + "- {}\n";
  } else {
    out += pad + "- " + scalar_text(element) + "\n";
  }
}

void render_object(std::string& out, const Json& object, std::size_t indent, std::size_t width) {
  const std::string pad(indent, ' ');
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      if (value.empty()) {
        out += pad + key + ": {}\n";
      } else {
        out += pad + key + ":\n";
        render_object(out, value, indent + 2, width);
      }
    } else if (value.is_array() && std::any_of(value.begin(), value.end(), is_structured)) {
      // One structured element is enough to put the whole array in dash form, its scalars
      // included.
      out += pad + key + ":\n";
      for (const auto& element : value) render_element(out, element, indent + 2, width);
    } else if (value.is_array()) {
      // The column passed is where the bracket stands: with indent 2 and key "ids" it is 2 + 3 + 2
      // = 7, counting the colon and blank.
      out += pad + key + ": " + inline_list(value, indent + key.size() + 2, width) + "\n";
    } else {
      out += pad + key + ": " + scalar_text(value) + "\n";
    }
  }
}

}  // namespace

std::string render_readable(const Json& object, std::size_t width) {
  std::string out;
  if (object.is_object()) {
    render_object(out, object, 0, width);
  } else {
    out = scalar_text(object) + "\n";
  }
  return out;
}

}  // namespace tarnwick_dat::fe
