// File descriptors as a resource a server runs out of: the limit raised once at start-up, and
// the accept errors that mean there are none left.
#pragma once
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

namespace vestrel::util {

struct OpenFileLimit {
  unsigned long long soft = 0;  // before the raise
  unsigned long long hard = 0;
  std::string error;  // why the raise failed; empty when it succeeded
  // The soft limit in force afterwards; none when the limits could not be read.
  std::optional<unsigned long long> in_force;
};

// Raises the soft limit of open files to the hard limit (a client's connection is a
// descriptor, and the default soft limit is far below what the server is allowed).
OpenFileLimit raise_open_file_limit();

// The soft limit of open files in force; none when it cannot be read.
std::optional<unsigned long long> open_file_limit();

// Clients served at once on one control port when the limit has room for them all.
inline constexpr std::size_t kControlClientsMost = 1024;

// One open-file limit shared out between the process and its clients. The process keeps a
// reserve for what it opens itself (its event loops, store files and their saves, the engine's
// and the runtime's sockets, the peer and Studio Monitor clients, the discovery child, the tally
// collector and TSL sender, the listening sockets and the descriptor each listener takes for
// a moment beyond its cap). What is left is for clients: the control ports together at most a
// quarter of it (an even share each, at most `kControlClientsMost`), HTTP the rest, so that
// however the clients crowd in, no listener runs the others out of descriptors.
struct DescriptorBudget {
  std::size_t reserve = 0;
  std::size_t http = 0;     // HTTP connections, websockets among them
  std::size_t control = 0;  // clients of each control port
  // Whether a cap is below what a limit with room for everything gives it.
  bool lowered = false;
};
// The reserve: a quarter of the limit, at least `kReserveLeast` and at most `kReserveMost`.
inline constexpr std::size_t kReserveLeast = 32;
inline constexpr std::size_t kReserveMost = 256;
// The least each cap is lowered to, however low the limit; below 64 descriptors the process
// cannot promise much.
inline constexpr std::size_t kHttpLeast = 8;
inline constexpr std::size_t kControlLeast = 2;
DescriptorBudget budget_descriptors(unsigned long long limit, std::size_t control_ports);

// EMFILE or ENFILE: the process or the system has no descriptor left for a new connection.
bool out_of_descriptors(const boost::system::error_code& ec);

}  // namespace vestrel::util
