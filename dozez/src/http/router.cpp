/*
 * Turns path templates into a table of routes and picks an entry, then a method, for each request.
 * Registration folds templates of one shape into a single entry that collects their methods. A
 * lookup tries the exact path among the templates without parameters, then scans the table for the
 * most specific match. The result points into the router's own storage for handler and pattern, so
 * the router must outlive it and take no new routes meanwhile.
 */
#include "http/router.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <stdexcept>

namespace dozez::http {

namespace {

// Parameter names are left out of the comparison, so "/a/{x}" and "/a/:y" have one shape; add()
// compares the names itself afterwards.
bool same_shape(const auto& a, const auto& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].param != b[i].param) return false;
    if (!a[i].param && a[i].text != b[i].text) return false;
  }
  return true;
}

// True when `a` is the more specific of two templates that both match one path: at the first
// position where they differ, a literal beats a parameter.
bool more_specific(const auto& a, const auto& b) {
  // Both need the same number of segments, which match() checks first. For the path "/a/b",
  // "/a/{x}" beats "/{y}/b" at the first segment, and the second is not looked at.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].param != b[i].param) return !a[i].param;
  return false;
}

std::string allow_header(const std::vector<Method>& methods) {
  std::string out;
  for (Method m : methods) {
    if (!out.empty()) out += ", ";
    out += method_name(m);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    // The pieces are views into the caller's path. A trailing slash leaves an empty last piece:
    // "/a/" gives {"a", ""} and so does not match the template "/a".
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Router& Router::add(Method method, std::string_view path_template, Handler handler, RouteOptions options) {
  if (path_template.empty() || path_template.front() != '/')
    throw std::logic_error("route template must begin with '/': " + std::string(path_template));
  if (method == Method::other) throw std::logic_error("route needs a named method: " + std::string(path_template));
  if (!handler) throw std::logic_error("route without handler: " + std::string(path_template));

  std::vector<Segment> segments;
  for (std::string_view s : split_path(path_template)) {
    Segment seg;
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      seg.param = true;
      seg.text = std::string(s.substr(1, s.size() - 2));
    } else if (s.size() >= 2 && s.front() == ':') {
      seg.param = true;
      seg.text = std::string(s.substr(1));
    } else {
      seg.text = std::string(s);
    }
    // "{}" gets here with an empty name and ":{id}" with braces in it; a lone ":" is too short for
    // either form and stays literal text.
    if (seg.param && (seg.text.empty() || seg.text.find_first_of("{}:") != std::string::npos))
      throw std::logic_error("bad parameter in route template: " + std::string(path_template));
    segments.push_back(std::move(seg));
  }

  PathRoute* entry = nullptr;
  for (auto& p : paths_) {
    if (!same_shape(p.segments, segments)) continue;
    // One entry's segments serve all its methods and name the values in req.params, so the names
    // must agree too.
    for (std::size_t i = 0; i < segments.size(); ++i)
      if (segments[i].param && segments[i].text != p.segments[i].text)
        throw std::logic_error("route " + std::string(path_template) + " repeats " + p.pattern +
                               " with other parameter names");
    entry = &p;
    break;
  }
  if (!entry) {
    const bool literal = std::none_of(segments.begin(), segments.end(), [](const Segment& s) { return s.param; });
    // Growing paths_ may move its elements, so the map keeps an index and entry is taken only
    // after the push.
    paths_.push_back(PathRoute{std::string(path_template), std::move(segments), {}});
    entry = &paths_.back();
    if (literal) literal_paths_.emplace(entry->pattern, paths_.size() - 1);
  }
  // A new entry has no methods yet, so this throws only for an existing one and leaves the table
  // unchanged.
  for (const auto& m : entry->methods)
    if (m.method == method)
      throw std::logic_error("route " + std::string(method_name(method)) + " " + entry->pattern +
                             " is registered twice");
  entry->methods.push_back(MethodRoute{method, std::move(handler), options});
  return *this;
}

Router& Router::limit_bodies(std::uint64_t max_bytes) {
  // A limit set here counts as the route's own from then on, so a second call reaches only routes
  // added since the first.
  for (auto& p : paths_)
    for (auto& m : p.methods)
      if (!m.options.body_limit) m.options.body_limit = max_bytes;
  return *this;
}

Router& Router::set_fallback(Handler handler, RouteOptions options) {
  if (!handler) throw std::logic_error("fallback without handler");
  fallback_ = MethodRoute{Method::other, std::move(handler), options};
  return *this;
}

const Router::PathRoute* Router::match(std::string_view path, std::vector<std::string_view>* values) const {
  if (const auto literal = literal_paths_.find(path); literal != literal_paths_.end()) {
    if (values) values->clear();
    return &paths_[literal->second];
  }
  const auto parts = split_path(path);
  if (parts.empty()) return nullptr;
  const PathRoute* best = nullptr;
  for (const auto& p : paths_) {
    if (p.segments.size() != parts.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < parts.size() && ok; ++i)
      ok = p.segments[i].param ? !parts[i].empty() : p.segments[i].text == parts[i];
    if (ok && (!best || more_specific(p.segments, best->segments))) best = &p;
  }
  // Values are taken only once the winner is known, since a later template can displace an earlier
  // match. They are views into path, one per parameter from left to right.
  if (best && values) {
    values->clear();
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (best->segments[i].param) values->push_back(parts[i]);
  }
  return best;
}

std::vector<Method> Router::allowed_methods(std::string_view path) const {
  std::vector<Method> out;
  const PathRoute* p = match(path, nullptr);
  if (!p) return out;
  const bool explicit_head = std::any_of(p->methods.begin(), p->methods.end(),
                                         [](const MethodRoute& m) { return m.method == Method::head; });
  for (const auto& m : p->methods) {
    out.push_back(m.method);
    if (m.method == Method::get && !explicit_head) out.push_back(Method::head);
  }
  return out;
}

Resolution Router::resolve(Request& req) const {
  Resolution res;
  std::vector<std::string_view> values;
  const PathRoute* p = match(req.path, &values);
  if (!p) {
    // The fallback serves unknown paths only; a known path with a wrong method gets 405 below even
    // when a fallback is set.
    if (fallback_) {
      res.handler = &fallback_->handler;
      res.body_limit = fallback_->options.body_limit.value_or(kDefaultBodyLimit);
      res.body = fallback_->options.body;
    } else {
      res.answer = Response::bare(404);
    }
    return res;
  }

  const MethodRoute* chosen = nullptr;
  for (const auto& m : p->methods)
    if (m.method == req.method) chosen = &m;
  if (!chosen && req.method == Method::head)
    for (const auto& m : p->methods)
      if (m.method == Method::get) chosen = &m;
  if (!chosen) {
    Response r = Response::bare(405);
    r.headers.set("Allow", allow_header(allowed_methods(req.path)));
    res.answer = std::move(r);
    return res;
  }

  req.params.clear();
  std::size_t k = 0;
  for (const auto& seg : p->segments) {
    if (!seg.param) continue;
    // Decoding comes after the split, so an encoded slash stays inside its value: "a%2Fb" is one
    // segment and becomes "a/b". k moves only on parameters, in step with the order in which
    // match() stored them.
    std::string value = percent_decode(values[k++]);
    if (!text::is_valid_utf8(value)) {
      res.answer = Response::text(400, "Invalid URL: a path parameter is not valid UTF-8");
      return res;
    }
    req.params.emplace_back(seg.text, std::move(value));
  }
  res.handler = &chosen->handler;
  res.pattern = p->pattern;
  res.body_limit = chosen->options.body_limit.value_or(kDefaultBodyLimit);
  res.body = chosen->options.body;
  return res;
}

}  // namespace dozez::http
