// Jobs: the one way a long job (a scan with its analysis, the analysis alone,
// the face index, an export) starts. claim_job takes the busy flag and resets
// the cancel flag; Jobs::start runs the job on a std::jthread that the Jobs
// object owns, catches any fault that escapes the job at the thread's top,
// and releases the claim on every path: when the job returns, when it throws,
// and when the system gives no thread. A fault ends the job as a failure:
// the job's own ending records it in the job's progress record and event,
// so that none is left saying the job runs, and the fault is kept here for
// the diagnostic report. When the shell closes (and when the windowed
// program ends), the cancel flag is set, every job thread is joined and no
// job starts any more, so nothing of one shell runs on after it.
//
// Thread-safety: faults may be called from any thread, start and join_all
// from any thread but a job thread; the object is registered once at setup.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/state.h"
#include "shell/shell.h"
#include "util/result.h"

namespace kavro::core {

// Claims the busy flag and clears the cancel flag for the job that follows.
// Failure: kBusyMessage, and nothing changes.
inline Result<BusyClaim> claim_job(AppState& state) {
  BusyClaim claim(state.busy);
  if (!claim.owns()) return fail(std::string(kBusyMessage));
  state.cancel->store(false);
  return claim;
}

// A fault that ended a job, as the diagnostic report lists it.
struct JobFault {
  std::chrono::system_clock::time_point time;
  std::string job;       // the job started: "scan", "analysis", "face index", "export"
  std::string sentence;  // what the job's record was left saying
  std::string detail;    // the fault's own text
};

// The fault's own text: an exception's what(), else "unknown error".
inline std::string fault_detail(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

class Jobs {
 public:
  // Faults kept for the report, the latest ones.
  static constexpr size_t kFaultsKept = 20;

  explicit Jobs(std::shared_ptr<std::atomic<bool>> cancel) : cancel_(std::move(cancel)) {}
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;
  // A job still running when the object goes (the windowed program ends its
  // process without closing the shell) is left to the end of the process.
  ~Jobs() {
    for (auto& t : threads_)
      if (t.thread.joinable()) t.thread.detach();
  }

  // Runs `run()` on a thread of its own that holds `claim` until it ends. A
  // job records its own failures. A fault (an exception) that escapes it
  // ends the job there, never the program: `end_after_fault(detail)`, given
  // the fault's own text, ends the job's records as a failure (each that
  // still says the job runs, and its event) and answers the sentence it
  // left; the fault is then kept, under `job`, for the diagnostic report. A
  // fault in `end_after_fault` itself is kept with the first one's text.
  // Failure: the system's text when it gave no thread, or kStoppedMessage
  // once join_all began (the program is ending); the claim is released then
  // too.
  template <class Run, class End>
  Status start(BusyClaim claim, std::string job, Run run, End end_after_fault) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    if (closed_) return fail(std::string(kStoppedMessage));
    join_finished();
    try {
      threads_.push_back({std::jthread([kept = faults_, claim = std::move(claim), job = std::move(job), run = std::move(run),
                                        end = std::move(end_after_fault), done]() mutable {
                            try {
                              run();
                            } catch (...) {
                              const std::string detail = fault_detail(std::current_exception());
                              std::string sentence = detail;
                              try {
                                sentence = end(detail);
                              } catch (...) {
                              }
                              kept->add({std::chrono::system_clock::now(), job, std::move(sentence), detail});
                            }
                            claim.release();
                            done->store(true);
                          }),
                          done});
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
    return {};
  }

  // The faults that ended jobs since the program started, oldest first (at
  // most kFaultsKept, the latest).
  std::vector<JobFault> faults() const {
    std::lock_guard lock(faults_->mutex);
    return {faults_->list.begin(), faults_->list.end()};
  }

  // Sets the cancel flag and waits for every job thread to end; from then on
  // no job starts.
  void join_all() {
    std::vector<Running> threads;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      threads.swap(threads_);
    }
    if (!threads.empty()) cancel_->store(true, std::memory_order_release);
    for (auto& t : threads) {
      if (!t.thread.joinable()) continue;
      // A job's own thread cannot wait for itself; it ends on its own.
      if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
      else t.thread.join();
    }
  }

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Joins the threads whose job has ended (they are past their last step).
  // The caller holds mutex_.
  void join_finished() {
    std::erase_if(threads_, [](Running& t) {
      if (!t.done->load()) return false;
      if (t.thread.joinable()) t.thread.join();
      return true;
    });
  }

  // Shared with the job threads, which may outlive the object.
  struct Faults {
    std::mutex mutex;
    std::deque<JobFault> list;
    void add(JobFault fault) {
      std::lock_guard lock(mutex);
      list.push_back(std::move(fault));
      if (list.size() > kFaultsKept) list.pop_front();
    }
  };

  std::shared_ptr<std::atomic<bool>> cancel_;
  std::mutex mutex_;
  bool closed_ = false;  // join_all began
  std::vector<Running> threads_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
};

// The Jobs of the application. Setup registers it with the AppState, before
// the window can call anything, so it is always there for commands.
inline std::shared_ptr<Jobs> jobs(const shell::AppHandle& app) { return app.state<Jobs>(); }

}  // namespace kavro::core
