/*
 * Turns a simulated fleet into the lists that tests compare or hand to a batch, and picks the
 * messages out of a device's events.
 */
#include "tests/support/sim_fixture.h"

namespace testing_support {

std::vector<sim::Event> Messages(const std::vector<sim::Event>& events) {
  std::vector<sim::Event> messages;
  for (const sim::Event& event : events) {
    if (event.kind == sim::Event::Kind::kMessage) messages.push_back(event);
  }
  return messages;
}

std::vector<upgrade::FleetDevice> FleetDevices(const sim::Fleet& fleet, std::uint32_t target) {
  std::vector<upgrade::FleetDevice> devices;
  // Keeps the fleet's order, so entry i is Device(i). The devices share one port and differ by
  // address.
  for (std::size_t i = 0; i < fleet.Size(); ++i)
    devices.push_back({sim::Fleet::AddressText(i), fleet.PortText(), "admin", "tovel", target});
  return devices;
}

std::vector<int> ConnectionsOpened(sim::Fleet& fleet) {
  std::vector<int> opened;
  for (std::size_t i = 0; i < fleet.Size(); ++i)
    opened.push_back(fleet.Device(i).ConnectionsOpened());
  return opened;
}

}  // namespace testing_support
