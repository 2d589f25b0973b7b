// The salvo store: validation, the JSON form and the store file.
#include "router/salvos.hpp"

#include <algorithm>

#include <unistd.h>

#include "util/atomic_file.hpp"
#include "util/json_text.hpp"
#include "util/store_faults.hpp"
#include "util/text_limit.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vestrel {

namespace fs = std::filesystem;

// For `TooMany` the text is already the limit in decimal, so it goes into the sentence without
// conversion.
std::string SalvoError::message() const {
  switch (kind) {
    case Kind::Io: return "salvo io error: " + text;
    case Kind::Parse: return "salvo parse error: " + text;
    case Kind::Invalid: return "invalid salvo: " + text;
    case Kind::TooMany: return "too many salvos (max " + text + ")";
  }
  return text;
}

// Failures of the store file are the server's own (500), a rejected name or route list is the
// request's (400), and a full store is a conflict with its present state (409).
unsigned SalvoError::http_status() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Parse: return 500;
    case Kind::Invalid: return 400;
    case Kind::TooMany: return 409;
  }
  return 500;
}

// --- JSON -----------------------------------------------------------------------------------

json::Status json_read(json::Reader& r, SalvoRoute& route) {
  return r.record("SalvoRoute", route, json::field("dest", &SalvoRoute::dest), json::field("source", &SalvoRoute::source));
}

json::Status json_read(json::Reader& r, Salvo& salvo) {
  return r.record("Salvo", salvo, json::field("name", &Salvo::name), json::field("routes", &Salvo::routes));
}

json::Status json_read(json::Reader& r, Salvos& s) { return json::EntryList{}(r, s.salvos); }

// An `ordered_json` object keeps insertion order, so the order of these assignments is the order
// of the members in the text.
nlohmann::ordered_json to_ordered_json(const SalvoRoute& route) {
  nlohmann::ordered_json o;
  o["dest"] = route.dest;
  o["source"] = route.source;
  return o;
}

// `file_text` writes this same layout by hand; a member added or moved here must be changed there
// too.
nlohmann::ordered_json to_ordered_json(const Salvo& salvo) {
  auto routes = nlohmann::ordered_json::array();
  for (const auto& r : salvo.routes) routes.push_back(to_ordered_json(r));
  nlohmann::ordered_json o;
  o["name"] = salvo.name;
  o["routes"] = std::move(routes);
  return o;
}

nlohmann::ordered_json to_ordered_json(const std::vector<Salvo>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& s : list) arr.push_back(to_ordered_json(s));
  return arr;
}

}  // namespace vestrel

namespace vestrel::salvos {

nlohmann::json salvo_to_value(const Salvo& salvo) {
  auto routes = nlohmann::json::array();
  // nlohmann turns a brace list whose items are all pairs starting with a string into an object,
  // so each push adds one object and not a nested array.
  for (const auto& r : salvo.routes) routes.push_back({{"dest", r.dest}, {"source", r.source}});
  return nlohmann::json{{"name", salvo.name}, {"routes", std::move(routes)}};
}

nlohmann::json salvos_to_value(const std::vector<Salvo>& list) {
  auto arr = nlohmann::json::array();
  for (const auto& s : list) arr.push_back(salvo_to_value(s));
  return arr;
}

// The layout of `json::pretty` over `to_ordered_json(list)`, written directly: the largest
// store (256 salvos of 256 routes) is megabytes of text, saved on every change.
std::string file_text(const std::vector<Salvo>& list) {
  // The loop below would write an empty list as brackets with a line break between them, which is
  // not the pretty-printed form.
  if (list.empty()) return "[]";
  // This is only an estimate to avoid repeated growth. A route's fixed text takes up to 58
  // characters against the 60 counted; escaped characters can exceed the estimate, and the string
  // then grows by itself. A full store reserves over 65,536 x 60 bytes, about 3.9 million, before
  // the names.
  std::size_t size = 2;
  for (const auto& s : list) {
    size += 40 + s.name.size();
    for (const auto& r : s.routes) size += 60 + r.dest.size() + r.source.size();
  }
  std::string out;
  out.reserve(size);
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Salvo& s = list[i];
    out += "  {\n    \"name\": ";
    json::append_string(out, s.name);
    out += ",\n    \"routes\": ";
    if (s.routes.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (std::size_t j = 0; j < s.routes.size(); ++j) {
        out += "      {\n        \"dest\": ";
        json::append_string(out, s.routes[j].dest);
        out += ",\n        \"source\": ";
        json::append_string(out, s.routes[j].source);
        // The comma goes between routes only: of two routes the first ends in "}," and the second
        // in "}". The salvos below follow the same rule.
        out += j + 1 < s.routes.size() ? "\n      },\n" : "\n      }\n";
      }
      out += "    ]";
    }
    out += i + 1 < list.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

}  // namespace vestrel::salvos

namespace vestrel {

// --- the store file ---------------------------------------------------------------------------

SalvoResult<Salvos> Salvos::load(const fs::path& path, std::vector<json::Refused>* refused) {
  auto text = util::read_text_file(path);
  if (!text) return std::unexpected(SalvoError::io(text.error()));
  // The outer result is the read error, the inner optional the file itself: no file is a normal
  // first start, not a failure.
  if (!*text) return Salvos{};
  auto parsed = json::parse<Salvos>(**text, {.refused = refused});
  if (!parsed) return std::unexpected(SalvoError::parse(parsed.error().to_string()));
  // A salvo holding a text the API refuses is left out whole: recalled, part of it would switch.
  const auto at = util::kept_positions(refused, "", parsed->salvos.size());
  Salvos out;
  for (std::size_t i = 0; i < parsed->salvos.size(); ++i) {
    auto& s = parsed->salvos[i];
    // The name is checked first and the loop stops at the first fault, so one reason is given for
    // each salvo left out.
    auto fault = util::names_fault({{"name", s.name}});
    for (std::size_t j = 0; !fault && j < s.routes.size(); ++j) {
      const std::string route = "routes[" + std::to_string(j) + "]";
      // The label points to the exact text in the entry: a bad source in the third route is named
      // "routes[2].source".
      fault = util::names_fault({{route + ".dest", s.routes[j].dest}, {route + ".source", s.routes[j].source}});
    }
    if (fault) {
      util::refuse_entry(refused, at[i], s.name, *fault);
    } else {
      out.salvos.push_back(std::move(s));
    }
  }
  return out;
}

SalvoResult<> Salvos::save(const fs::path& path) const {
  std::string text;
  // The text is built in full before the file is touched, so an exception here becomes an Io error
  // and leaves the stored file as it was.
  try {
    text = salvos::file_text(salvos);
  } catch (const std::exception& e) {
    return std::unexpected(SalvoError::io(e.what()));
  }
  // Saving needs only the read lock, so two saves may overlap; the counter gives each its own
  // temporary file.
  auto st = util::atomic_write(path, text, "tmp.", salvos::SAVE_SEQ);
  if (!st) return std::unexpected(SalvoError::io(st.error()));
  return {};
}

// --- operations -------------------------------------------------------------------------------

SalvoResult<std::string> Salvos::upsert(std::string_view name, std::vector<SalvoRoute> routes) {
  std::string trimmed(util::trim(name));
  if (trimmed.empty()) return std::unexpected(SalvoError::invalid("salvo name is empty"));
  // The limit counts characters, not bytes: 64 two-byte letters take 128 bytes and still pass.
  if (util::char_count(trimmed) > max_name_chars) {
    return std::unexpected(SalvoError::invalid("salvo name exceeds " + std::to_string(max_name_chars) + " characters"));
  }
  // The list is measured as given, before blank destinations are dropped, so 257 routes are
  // refused even if one of them is blank.
  if (routes.size() > max_routes) {
    return std::unexpected(SalvoError::invalid("too many routes (max " + std::to_string(max_routes) + ")"));
  }
  std::vector<SalvoRoute> cleaned;
  cleaned.reserve(routes.size());
  for (auto& r : routes) {
    std::string dest(util::trim(r.dest));
    // Only a blank destination drops the route; a blank source is kept, because it means a clear.
    if (dest.empty()) continue;
    cleaned.push_back({std::move(dest), std::string(util::trim(r.source))});
  }
  auto it = std::find_if(salvos.begin(), salvos.end(), [&](const Salvo& s) { return s.name == trimmed; });
  // Replacing comes before the size check, so a salvo can still be edited when the store holds all
  // 256. The old routes are replaced as a whole, not merged, and the salvo keeps its place in the
  // list.
  if (it != salvos.end()) {
    it->routes = std::move(cleaned);
    return trimmed;
  }
  // Every refusal comes before the first change to the list, so an error leaves the store as it
  // was.
  if (salvos.size() >= max_salvos) return std::unexpected(SalvoError::too_many(max_salvos));
  salvos.push_back({trimmed, std::move(cleaned)});
  return trimmed;
}

bool Salvos::remove(std::string_view name) {
  std::string_view trimmed = util::trim(name);
  // Returns false when no salvo had the name; the list is then unchanged.
  return std::erase_if(salvos, [&](const Salvo& s) { return s.name == trimmed; }) > 0;
}

}  // namespace vestrel
