#include "json/record.hpp"

#include "json/feed.hpp"
#include "json/number.hpp"

namespace dozez::json {

namespace detail {

namespace {

using Kind = Scalar::Kind;

// What was found, in the refusals' words.
std::string found(const Scalar& v) {
  switch (v.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return v.flag ? "boolean `true`" : "boolean `false`";
    case Kind::negative: return "integer `" + format_number(v.negative) + "`";
    case Kind::whole: return "integer `" + format_number(v.whole) + "`";
    case Kind::floating: return "floating point `" + std::string(v.written) + "`";
    case Kind::string: return "a string";
  }
  return "a value";
}

std::string container(bool object) { return object ? "a map" : "a sequence"; }

// Keys are short: compared here, without a library call for each.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

std::string invalid_type(std::string_view what, std::string_view wanted) {
  return "invalid type: " + std::string(what) + ", expected " + std::string(wanted);
}

std::string expected_of(Target t) {
  std::string out;
  t.ops->expected(out);
  return out;
}

// Reads a scalar into a target; why not, in the refusals' words.
std::optional<std::string> take(Target declared, Scalar& v) {
  Target t = declared;
  if (t.ops->shape == TypeOps::Shape::nullable) {
    if (v.kind == Kind::null) {
      t.ops->reset(t.object);
      return std::nullopt;
    }
    t = t.ops->inner(t.object);
  }
  if (t.ops->shape == TypeOps::Shape::scalar) {
    switch (t.ops->take(t.object, v)) {
      case Taken::ok: return std::nullopt;
      case Taken::out_of_range: return "invalid value: " + found(v) + ", expected " + expected_of(declared);
      case Taken::wrong_type: break;
    }
  }
  return invalid_type(found(v), expected_of(declared));
}

}  // namespace

Taken take_text(std::string& out, Scalar& v) {
  if (v.kind != Kind::string) return Taken::wrong_type;
  out = std::move(*v.text);
  return Taken::ok;
}

Taken take_secure_text(vesk::SecureString& out, const Scalar& v) {
  if (v.kind != Kind::string) return Taken::wrong_type;
  out.assign(v.text->data(), v.text->size());
  return Taken::ok;
}

Taken take_flag(bool& out, const Scalar& v) {
  if (v.kind != Kind::boolean) return Taken::wrong_type;
  out = v.flag;
  return Taken::ok;
}

// The parser refuses numbers beyond the double range already, as syntax.
Taken take_real(double& out, const Scalar& v) {
  switch (v.kind) {
    case Kind::negative: out = static_cast<double>(v.negative); return Taken::ok;
    case Kind::whole: out = static_cast<double>(v.whole); return Taken::ok;
    case Kind::floating: out = v.number; return Taken::ok;
    default: return Taken::wrong_type;
  }
}

// Integers only: a number written with a fraction or an exponent (5.0, 1e3), or an integer too
// large for 64 bits (which the parser gives as a floating point), is of another type.
Taken take_unsigned(std::uint64_t& out, std::uint64_t max, const Scalar& v) {
  switch (v.kind) {
    case Kind::whole:
      if (v.whole > max) return Taken::out_of_range;
      out = v.whole;
      return Taken::ok;
    case Kind::negative: return Taken::out_of_range;
    default: return Taken::wrong_type;
  }
}

Taken take_signed(std::int64_t& out, std::int64_t min, std::int64_t max, const Scalar& v) {
  switch (v.kind) {
    case Kind::whole:
      if (v.whole > static_cast<std::uint64_t>(max)) return Taken::out_of_range;
      out = static_cast<std::int64_t>(v.whole);
      return Taken::ok;
    case Kind::negative:
      if (v.negative < min) return Taken::out_of_range;
      out = v.negative;
      return Taken::ok;
    default: return Taken::wrong_type;
  }
}

void wipe_text(std::string& text) { vesk::secure_wipe(text.data(), text.capacity()); }

namespace {

// The events of the text, read straight into the target. Each open container of the target has
// a frame; a value nobody asked for is skipped by depth alone.
class Reader final : public Events {
 public:
  Reader(std::string_view text, Target root, const ReadOptions& options)
      : text_(text), root_(root), options_(options) {}

  bool null(std::size_t end) override {
    Scalar v{Kind::null};
    return scalar(v, end);
  }
  bool boolean(bool b, std::size_t end) override {
    Scalar v{Kind::boolean};
    v.flag = b;
    return scalar(v, end);
  }
  bool negative_integer(std::int64_t n, std::size_t end) override {
    Scalar v{Kind::negative};
    v.negative = n;
    return scalar(v, end);
  }
  bool unsigned_integer(std::uint64_t n, std::size_t end) override {
    Scalar v{Kind::whole};
    v.whole = n;
    return scalar(v, end);
  }
  bool floating(double n, std::string_view written, std::size_t end) override {
    Scalar v{Kind::floating};
    v.number = n;
    v.written = written;
    return scalar(v, end);
  }
  bool string(std::string& s, std::size_t end) override {
    Scalar v{Kind::string};
    v.text = &s;
    return scalar(v, end);
  }

  bool key(std::string& k, std::size_t end) override {
    if (skipping_ > 0) return true;
    Frame& record = top();
    const std::size_t count = record.fields.size();
    // Keys mostly come in declared order: the search starts after the last one found.
    std::size_t i = record.at == kSkip ? 0 : record.at + 1;
    record.at = kSkip;
    for (std::size_t n = 0; n < count; ++n, ++i) {
      if (i == count) i = 0;
      // Keys compare byte for byte; a key the record does not have is passed over.
      if (!same_key(record.fields[i].key, k)) continue;
      if (record.seen[i]) return refuse_field("duplicate field", i, end);
      record.seen[i] = true;
      record.at = i;
      break;
    }
    return true;
  }

  bool start_object(std::size_t end) override { return open(true, end); }
  bool start_array(std::size_t end) override { return open(false, end); }
  bool end_object(std::size_t end) override { return skipping_ > 0 ? leave_skipped() : finish_object(end); }
  bool end_array(std::size_t end) override { return skipping_ > 0 ? leave_skipped() : finish_array(end); }

  std::optional<ReadError> error() && { return std::move(error_); }

 private:
  static constexpr std::size_t kSkip = static_cast<std::size_t>(-1);

  struct Frame {
    enum class Form { object, array, sequence };
    Form form = Form::object;
    Target target;
    std::vector<Field> fields;  // a record's
    std::vector<char> seen;     // the object form: which fields were given
    std::size_t at = kSkip;     // the object form: the field of the current key
    std::size_t elements = 0;   // the array forms: elements begun so far
  };

  // Frames are kept for reuse, so that reading many small records allocates nothing new.
  Frame& push(Frame::Form form, Target target) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.form = form;
    f.at = kSkip;
    f.elements = 0;
    if (form == Frame::Form::sequence) {
      f.fields.clear();
    } else {
      take_fields(f, target);
    }
    f.target = target;
    return f;
  }

  // The fields of the record `target`. The elements of a sequence are records of one type one
  // after another in the same frame: their fields stand where the last one's did, moved by the
  // distance between the two records.
  static void take_fields(Frame& f, Target target) {
    if (f.target.ops == target.ops && !f.fields.empty()) {
      const auto from = reinterpret_cast<std::uintptr_t>(f.target.object);
      const auto to = reinterpret_cast<std::uintptr_t>(target.object);
      for (Field& field : f.fields) {
        field.target.object = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(field.target.object) - from + to);
      }
      return;
    }
    f.fields.clear();
    target.ops->fields(target.object, f.fields);
  }

  Frame& top() { return frames_[depth_ - 1]; }

  // Where the next value goes: the root, the field of the current key or element, a new element
  // of a sequence; {} for a value to skip; nothing once refused.
  std::optional<Target> next_target(std::size_t end) {
    if (depth_ == 0) return root_target();
    Frame& f = top();
    switch (f.form) {
      case Frame::Form::object: return f.at == kSkip ? Target{} : f.fields[f.at].target;
      case Frame::Form::sequence: ++f.elements; return f.target.ops->inner(f.target.object);
      case Frame::Form::array:
        if (f.elements < f.fields.size()) return f.fields[f.elements++].target;
        return refuse_trailing(f, end);
    }
    return std::nullopt;
  }

  Target root_target() {
    if (root_taken_) return Target{};  // never: the parser gives one top-level value
    root_taken_ = true;
    return root_;
  }

  std::nullopt_t refuse_trailing(const Frame& f, std::size_t end) {
    refuse(Fault::syntax, path(depth_ - 1),
           "trailing characters: " + expected_of(f.target) + " has " + std::to_string(f.fields.size()) +
               (f.fields.size() == 1 ? " field" : " fields"),
           end);
    return std::nullopt;
  }

  bool scalar(Scalar& v, std::size_t end) {
    if (skipping_ > 0) return true;
    auto target = next_target(end);
    if (!target) return false;
    if (target->ops == nullptr) return true;
    // The common case, a scalar field that takes the value, without the refusal's words.
    if (target->ops->shape == TypeOps::Shape::scalar && target->ops->take(target->object, v) == Taken::ok) return true;
    if (auto reason = take(*target, v)) return refuse_value(*reason, end);
    return true;
  }

  bool open(bool object, std::size_t end) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    const bool at_root = depth_ == 0;
    auto target = next_target(end);
    if (!target) return false;
    if (target->ops == nullptr) {
      skipping_ = 1;
      return true;
    }
    Target t = *target;
    if (t.ops->shape == TypeOps::Shape::nullable) t = t.ops->inner(t.object);
    using Shape = TypeOps::Shape;
    if (t.ops->shape == Shape::record && (object || (at_root && options_.array_form))) {
      Frame& f = push(object ? Frame::Form::object : Frame::Form::array, t);
      if (object) f.seen.assign(f.fields.size(), 0);
      return true;
    }
    if (t.ops->shape == Shape::sequence && !object) {
      t.ops->reset(t.object);
      push(Frame::Form::sequence, t);
      return true;
    }
    return refuse_value(invalid_type(container(object), expected_of(*target)), end);
  }

  bool leave_skipped() {
    --skipping_;
    return true;
  }

  // After the closing brace, the first required key in declared order that did not appear.
  bool finish_object(std::size_t end) {
    const Frame& f = top();
    for (std::size_t i = 0; i < f.fields.size(); ++i)
      if (!f.seen[i] && f.fields[i].presence == Presence::required) return refuse_field("missing field", i, end);
    --depth_;
    return true;
  }

  // A sequence ends where it ends; a record's array that ends early leaves the remaining fields
  // their defaults, up to the first that has none.
  bool finish_array(std::size_t end) {
    const Frame& f = top();
    if (f.form == Frame::Form::array) {
      for (std::size_t i = f.elements; i < f.fields.size(); ++i) {
        if (f.fields[i].presence == Presence::defaulted) continue;
        return refuse(Fault::shape, path(depth_ - 1),
                      "invalid length " + std::to_string(f.elements) + ", expected " + expected_of(f.target) +
                          " with " + std::to_string(f.fields.size()) +
                          (f.fields.size() == 1 ? " element" : " elements"),
                      end);
      }
    }
    --depth_;
    return true;
  }

  // The path of the value the first `depth` frames stand at: "tts.cmd[1]", "[0].index".
  std::string path(std::size_t depth) const {
    std::string out;
    for (std::size_t d = 0; d < depth; ++d) {
      const Frame& f = frames_[d];
      if (f.form == Frame::Form::sequence) {
        out += '[' + std::to_string(f.elements - 1) + ']';
        continue;
      }
      const std::size_t i = f.form == Frame::Form::object ? f.at : f.elements - 1;
      if (!out.empty()) out += '.';
      out += f.fields[i].key;
    }
    return out;
  }

  static std::string joined(std::string path, std::string_view key) {
    if (!path.empty()) path += '.';
    path += key;
    return path;
  }

  // "missing field `tts.idleSecs`": the text names the whole path of the field.
  bool refuse_field(std::string_view what, std::size_t field, std::size_t end) {
    const std::string at = joined(path(depth_ - 1), top().fields[field].key);
    return refuse(Fault::shape, at, std::string(what) + " `" + at + "`", end, false);
  }

  bool refuse_value(std::string_view reason, std::size_t end) {
    return refuse(Fault::shape, path(depth_), reason, end);
  }

  // "tts.cmd[1]: invalid type: ...": the reason after the path of the value at fault, unless the
  // reason names it already; then where reading stood.
  bool refuse(Fault fault, const std::string& at, std::string_view reason, std::size_t end, bool prefix = true) {
    ReadError e;
    e.fault = fault;
    e.key = at;
    e.position = position_at(text_, end);
    if (prefix && !at.empty()) e.message = at + ": ";
    e.message += reason;
    e.message += position_suffix(e.position);
    error_ = std::move(e);
    return false;
  }

  std::string_view text_;
  Target root_;
  const ReadOptions& options_;
  bool root_taken_ = false;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;  // frames in use
  int skipping_ = 0;  // depth inside a value that is being skipped
  std::optional<ReadError> error_;
};

}  // namespace

}  // namespace detail

std::optional<ReadError> read_into(std::string_view text, Target target, const ReadOptions& options, bool wipe) {
  detail::Reader reader(text, target, options);
  auto error = detail::feed_events(text, reader, options.extent, wipe);
  if (!error) error = std::move(reader).error();
  if (error && wipe) target.ops->wipe(target.object);
  return error;
}

std::vector<Field> fields_of(Target record) {
  std::vector<Field> out;
  if (record.ops->fields != nullptr) record.ops->fields(record.object, out);
  return out;
}

std::optional<std::string> read_text(Target field, std::string& text) {
  detail::Scalar v{detail::Scalar::Kind::string};
  v.text = &text;
  return detail::take(field, v);
}

}  // namespace dozez::json
