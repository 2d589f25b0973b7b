// The failover role and its parse.
#include "config/failover_role.hpp"

#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace vestrel {

std::string_view role_name(FailoverRole r) {
  switch (r) {
    case FailoverRole::Standalone: return "standalone";
    case FailoverRole::Primary: return "primary";
    case FailoverRole::Backup: return "backup";
    case FailoverRole::Processor: return "processor";
  }
  return "standalone";
}

std::string_view role_display(FailoverRole r) {
  switch (r) {
    case FailoverRole::Standalone: return "Standalone";
    case FailoverRole::Primary: return "Primary";
    case FailoverRole::Backup: return "Backup";
    case FailoverRole::Processor: return "Processor";
  }
  return "Standalone";
}

std::expected<FailoverRole, std::string> parse_failover_role(std::string_view text) {
  std::string t = util::to_lower_ascii(util::trim(text));
  if (t.empty() || t == "standalone") return FailoverRole::Standalone;
  if (t == "primary") return FailoverRole::Primary;
  if (t == "backup") return FailoverRole::Backup;
  if (t == "processor") return FailoverRole::Processor;
  return std::unexpected("expected standalone | primary | backup | processor, got " + util::quoted(t));
}

json::Status json_read(json::Reader& r, FailoverRole& role) {
  return r.enumeration(role, {{"standalone", FailoverRole::Standalone},
                              {"primary", FailoverRole::Primary},
                              {"backup", FailoverRole::Backup},
                              {"processor", FailoverRole::Processor}});
}

}  // namespace vestrel
