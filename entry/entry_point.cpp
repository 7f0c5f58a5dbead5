#include "entry/entry_point.h"

#include "entry/dispatch.h"
#include "entry/external_items.h"
#include "entry/thread_storage.h"
#include "entry/work_config.h"
#include "platform/file_handler.h"
#include "platform/runtime/runtime.h"
#include "request/trace.h"

namespace kestrilo {

namespace {

// The parameter record of the call in progress, for the trace writer.
class CallScope {
 public:
  CallScope(ThreadStorage& ts, std::uint8_t* record) : ts_(ts), previous_(ts.param) { ts.param = record; }
  ~CallScope() { ts_.param = previous_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  ThreadStorage& ts_;
  std::uint8_t* previous_;
};

void run_call(std::uint8_t* record) {
  ThreadStorage& ts = thread_storage();
  CallScope scope(ts, record);
  param::ParameterRecord pr(record);

  external::link_external_items();
  if (!ts.prepared) ts.prepare();
  runtime::bind_runtime();

  trace_message(ts, "Entry : KESTRILO.DLL");
  if (ts.first_call_flag == 'y') {
    trace_message(ts, "Init  : KESTRILO First time load");
    if (!config::read_work_config(ts.ini, ts, pr)) return;  // 8009: the call ends here
    ts.first_call_flag = 'n';
  }
  runtime::to_lower(pr.at(param::kFunctionCode), param::kFunctionCode.length);
  dispatch::run_operation(dispatch::find_operation(pr.at(param::kFunctionCode)), ts, pr);
  trace_message(ts, "Exit  : KESTRILO.DLL");
}

}  // namespace

// The function result carries nothing: callers take every outcome from the
// parameter record. It is always 0.
std::int32_t run_request(std::uint8_t* parameter_record) {
  try {
    run_call(parameter_record);
  } catch (...) {
    // Only an exhausted heap throws here; nothing may cross into the host.
  }
  return 0;
}

std::int32_t run_termination() {
  try {
    if (ThreadStorage* ts = existing_thread_storage()) ts->close_open_files();
    platform::end_kept_opens();
  } catch (...) {
  }
  return 0;
}

}  // namespace kestrilo
