#include "fulcrum/fulcrum.hpp"

#include <mutex>

namespace dozez::fulcrum {

AdminRecord::~AdminRecord() { delete value_.load(); }

bool AdminRecord::set(FulcrumAdminInfo info) {
  auto* fresh = new FulcrumAdminInfo(std::move(info));
  FulcrumAdminInfo* expected = nullptr;
  if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

namespace {

struct Slot {
  std::once_flag once;
  std::atomic<ManagedFulcrum*> value{nullptr};
};

// Never destroyed: the shutdown may reach for the records while statics are torn down.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

ManagedFulcrum* managed_fulcrum() { return slot().value.load(std::memory_order_acquire); }

ManagedFulcrum& create_managed_fulcrum() {
  Slot& s = slot();
  std::call_once(s.once, [&s] { s.value.store(new ManagedFulcrum, std::memory_order_release); });
  return *s.value.load(std::memory_order_acquire);
}

AdminRecord& admin_record() {
  static AdminRecord* record = new AdminRecord;
  return *record;
}

const FulcrumAdminInfo* admin_info() { return admin_record().get(); }

}  // namespace dozez::fulcrum
