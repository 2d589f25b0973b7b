// Password hashes for test users: bcrypt at the lowest cost, made once per password.
#pragma once
#include <map>
#include <mutex>
#include <string>

#include "auth/password.hpp"

namespace vestrel::test {

inline const std::string& hash_of(const std::string& pw) {
  static std::mutex m;
  static std::map<std::string, std::string> cache;
  std::lock_guard lock(m);
  auto [it, fresh] = cache.try_emplace(pw);
  if (fresh) it->second = auth::hash_password(pw, 4).value();
  return it->second;
}

}  // namespace vestrel::test
