// The borrow flag of a Python-visible object. A method that changes the object holds an
// exclusive borrow for its whole run (also while a fit has released the interpreter lock);
// readers hold a shared one. A conflicting access from another thread fails at once:
//   wants to change, object in use   -> RuntimeError "Already borrowed"
//   wants to read, object being changed -> RuntimeError "Already mutably borrowed"
#pragma once

#include <atomic>

#include "core/base/error.hpp"

namespace merova::py {

class BorrowFlag {
 public:
  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag& f) : flag_(&f) {
      int expected = 0;
      if (!f.state_.compare_exchange_strong(expected, -1)) throw_runtime_error("Already borrowed");
    }
    ~Exclusive() { flag_->state_.store(0); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    BorrowFlag* flag_;
  };

  class Shared {
   public:
    explicit Shared(BorrowFlag& f) : flag_(&f) {
      int current = f.state_.load();
      do {
        if (current < 0) throw_runtime_error("Already mutably borrowed");
      } while (!f.state_.compare_exchange_weak(current, current + 1));
    }
    ~Shared() { flag_->state_.fetch_sub(1); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    BorrowFlag* flag_;
  };

  Exclusive borrow_mut() { return Exclusive(*this); }
  Shared borrow() { return Shared(*this); }

 private:
  std::atomic<int> state_{0};
};

}  // namespace merova::py
