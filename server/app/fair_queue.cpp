// Turns between addresses: an address joins the turns when it has a job
// waiting and room to run one, and leaves them when it has neither.

#include "fair_queue.h"

#include <algorithm>

namespace {

bool may_run(const FairQueue& queue, const AddressJobs& jobs) {
  return !jobs.waiting.empty() && jobs.running < queue.limits.running_per_address;
}

void give_turn(FairQueue* queue, AddressSlot* slot) {
  if (slot->second.has_turn || !may_run(*queue, slot->second)) return;
  slot->second.has_turn = true;
  queue->turns.push_back(slot);
}

void forget_if_idle(FairQueue* queue, AddressSlot* slot) {
  const AddressJobs& jobs = slot->second;
  if (jobs.running == 0 && jobs.waiting.empty()) queue->addresses.erase(slot->first);
}

}  // namespace

Admission fair_push(FairQueue* queue, const std::string& address, Task* job, bool always) {
  if (!always && queue->waiting >= queue->limits.queued_total) return Admission::queue_full;
  AddressSlot* slot = &*queue->addresses.try_emplace(address).first;
  AddressJobs& jobs = slot->second;
  // Jobs that would run at once do not count against the address's queue.
  const std::size_t room = static_cast<std::size_t>(
      std::max(0, queue->limits.running_per_address - jobs.running));
  if (!always && jobs.waiting.size() >= queue->limits.queued_per_address + room) {
    forget_if_idle(queue, slot);
    return Admission::address_full;
  }
  jobs.waiting.push_back(job);
  ++queue->waiting;
  give_turn(queue, slot);
  return Admission::queued;
}

Task* fair_pop(FairQueue* queue, AddressSlot** from) {
  if (queue->turns.empty()) return nullptr;
  AddressSlot* slot = queue->turns.front();
  queue->turns.pop_front();
  AddressJobs& jobs = slot->second;
  jobs.has_turn = false;
  Task* job = jobs.waiting.front();
  jobs.waiting.pop_front();
  --queue->waiting;
  ++jobs.running;
  // Its next job, if it may run one, waits for the other addresses' turns.
  give_turn(queue, slot);
  *from = slot;
  return job;
}

void fair_done(FairQueue* queue, AddressSlot* from) {
  --from->second.running;
  give_turn(queue, from);
  forget_if_idle(queue, from);
}
