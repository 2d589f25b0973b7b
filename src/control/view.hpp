// The numbered view of the router that the SW-P-08 and Videohub servers use: destinations by
// their position in the destination list, sources by their permanent slot.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ndi/backend.hpp"
#include "app/state.hpp"

namespace vestrel {

class Destinations;
class SourceSlots;

// The discovered sources as numbered for the control protocols.
struct SourceMap {
  std::vector<std::optional<std::string>> slot_names;  // per slot; absent while its source is offline
  std::unordered_map<std::string, std::size_t> slot_of;  // discovered source name -> slot
  std::size_t slot_count = 0;
};

struct ControlError {
  enum class Kind { Ndi, BadDest, BadSource };
  Kind kind = Kind::BadDest;
  std::size_t number = 0;  // BadDest: the destination number, BadSource: the slot
  ndi::NdiError ndi;       // Ndi

  static ControlError bad_dest(std::size_t n) { return {Kind::BadDest, n, {}}; }
  static ControlError bad_source(std::size_t n) { return {Kind::BadSource, n, {}}; }
  static ControlError engine(ndi::NdiError e) { return {Kind::Ndi, 0, std::move(e)}; }

  // The structural form the servers log: BadDest(5), BadSource(7), Ndi(NotFound("...")).
  std::string debug() const;
  bool operator==(const ControlError&) const = default;
};

// True when `source_name` ends with "(" + one of `dest_names` + ")": one of the router's own
// outputs, which is never numbered.
bool is_router_output(std::string_view source_name, const std::vector<std::string>& dest_names);

// The same test against one destination list for many sources; the names must outlive it.
class RouterOutputs {
 public:
  explicit RouterOutputs(const std::vector<std::string>& dest_names) : set_(dest_names.begin(), dest_names.end()) {}
  bool contains(std::string_view source_name) const;

 private:
  std::unordered_set<std::string_view> set_;
};

// Copying shares every handle (and adds one sender to the event channel).
class ControlContext {
 public:
  ControlContext(std::shared_ptr<ndi::NdiBackend> backend, Shared<Destinations> destinations,
                 Shared<SourceSlots> source_slots, std::optional<std::filesystem::path> source_slots_path,
                 EventSender events);

  std::vector<std::string> dest_names() const;
  std::optional<std::size_t> dest_index(std::string_view name) const;
  std::optional<std::string> dest_name(std::size_t number) const;
  // Reads the slots only: a source that was never numbered has no number.
  std::optional<std::size_t> source_number(std::string_view source_name) const;
  // The slot of a source that a client is about to be shown: one that is on the network and
  // not one of the router's outputs gets the next slot now (saved as `source_map` saves).
  std::optional<std::size_t> number_source(std::string_view source_name) const;
  // Numbers every newly discovered source (saving the slots when it did) on the way.
  SourceMap source_map() const;
  // (destination number, slot of its current source) for every destination, in list order;
  // a routed source on the network without a slot gets one.
  std::vector<std::pair<std::size_t, std::optional<std::size_t>>> routing() const;
  // Switches destination `dest` to the source in slot `slot` and publishes `routed`.
  std::expected<std::pair<std::string, std::string>, ControlError> apply_route(std::size_t dest,
                                                                               std::size_t slot) const;
  // The same in the order the changes of that output came (from the API as from the panels):
  // at once while the output has no engine turn in flight and the switch is quick, else in the
  // output's turn away from the caller's thread.
  boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, ControlError>> apply_route_in_turn(
      std::size_t dest, std::size_t slot) const;

  const std::shared_ptr<ndi::NdiBackend>& backend() const { return backend_; }
  const Shared<Destinations>& destinations() const { return destinations_; }
  const Shared<SourceSlots>& source_slots() const { return source_slots_; }
  const std::optional<std::filesystem::path>& source_slots_path() const { return source_slots_path_; }
  const EventSender& events() const { return events_; }

  // While that box is the standby, its numbering is its active peer's: no source gets a new
  // slot, and sources without one are left out until a mirror numbers them.
  void follow_standby(std::function<bool()> is_standby) { is_standby_ = std::move(is_standby); }
  bool numbering_frozen() const;
  // A standby takes no crosspoint from a panel: the active box's next mirror would undo it.
  bool standby() const { return numbering_frozen(); }
  // The change gate of a pair member: `admit` hands out a ticket that is held while a panel's
  // change is applied (a step-down waits for those held), or nothing while the box takes no
  // change (a standby, a box still meeting its peer, one stepping down); it may wait (a merge
  // of the peer's changes running) before it answers. Without a gate a change is admitted
  // unless `standby`.
  using ChangeTicket = std::shared_ptr<void>;
  using Admit = std::function<boost::asio::awaitable<std::optional<ChangeTicket>>()>;
  void gate_changes(Admit admit) { admit_ = std::move(admit); }
  boost::asio::awaitable<std::optional<ChangeTicket>> admit_change() const;
  // Counts a panel's change refused on a standby; the count to log when a line is due (at most
  // one a minute, shared by the copies of this context).
  std::optional<std::size_t> count_standby_refusal() const;

 private:
  // The discovered sources that are numbered, each with its slot, after numbering new ones.
  struct Numbered {
    std::vector<ndi::SourceInfo> sources;
    std::vector<std::size_t> slots;
    std::size_t slot_count = 0;
  };
  Numbered number_sources() const;
  // The names a numbered crosspoint means, numbering new sources on the way.
  std::expected<std::pair<std::string, std::string>, ControlError> crosspoint_of(std::size_t dest,
                                                                                 std::size_t slot) const;
  // Appends the ids that hold no slot yet and saves the list when one was new; the slot of
  // every id, in order (kNoSlot for one left unnumbered on a standby), and the slot count.
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::pair<std::vector<std::size_t>, std::size_t> append_slots(const std::vector<std::string>& ids) const;

  std::shared_ptr<ndi::NdiBackend> backend_;
  Shared<Destinations> destinations_;
  Shared<SourceSlots> source_slots_;
  std::optional<std::filesystem::path> source_slots_path_;
  EventSender events_;
  std::function<bool()> is_standby_;
  Admit admit_;
  struct Refusals;
  std::shared_ptr<Refusals> refusals_;
};

}  // namespace vestrel
