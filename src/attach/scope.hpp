// A cancellation scope: the one stop signal of an attach and of its pump.
// Cancelling runs every registered action once (dropping a connection,
// cancelling a timer, waking a reader) and cancels every scope derived from
// it. Idempotent; io thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

namespace tarnwick {

class CancelScope : public std::enable_shared_from_this<CancelScope> {
 public:
  // A scope that is also cancelled when parent is.
  static std::shared_ptr<CancelScope> make(const std::shared_ptr<CancelScope>& parent = nullptr) {
    auto scope = std::shared_ptr<CancelScope>(new CancelScope());
    if (parent) {
      std::weak_ptr<CancelScope> child = scope;
      parent->onCancel([child] {
        if (auto c = child.lock()) c->cancel();
      });
    }
    return scope;
  }

  bool cancelled() const { return cancelled_; }

  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto actions = std::move(actions_);
    actions_.clear();
    for (auto& [id, action] : actions) action();
  }

  // Runs action on cancellation (at once when already cancelled). The
  // returned id takes it back with forget().
  std::size_t onCancel(std::function<void()> action) {
    if (cancelled_) {
      action();
      return 0;
    }
    actions_.emplace(++next_, std::move(action));
    return next_;
  }
  void forget(std::size_t id) { actions_.erase(id); }

  // An action registered for as long as this object lives.
  class Hook {
   public:
    Hook(std::shared_ptr<CancelScope> scope, std::function<void()> action)
        : scope_(std::move(scope)), id_(scope_->onCancel(std::move(action))) {}
    ~Hook() { scope_->forget(id_); }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    std::shared_ptr<CancelScope> scope_;
    std::size_t id_;
  };

 private:
  CancelScope() = default;
  bool cancelled_ = false;
  std::size_t next_ = 0;
  std::map<std::size_t, std::function<void()>> actions_;
};

}  // namespace tarnwick
