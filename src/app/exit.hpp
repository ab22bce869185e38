#pragma once
// The orderly exit's end of the program's own threads: each long-lived worker
// is stopped and joined by its owner here, none is left running or detached.
//
//   code = app->run(...);
//   stop_application_workers(*state);   // while the application still exists
//   app.reset();
//   stop_process_workers();             // last, so late diagnostic lines still go out

namespace vk::state {
class AppState;
}

namespace vk::app {

// A running microphone test is stopped and the computer capture workers are
// cancelled and joined (waiting at most 2 s for them); then the runtime
// coordinator, the hotkey listener (its tap threads, watchdog and rebuilds)
// and the hotkey frontend dispatch worker: the workers work off what is
// queued (their results go to the pages) and are joined.
void stop_application_workers(state::AppState& state);

// The background child reaper and the diagnostic log's writer (which writes
// every posted line first). Lines posted afterwards are written directly.
void stop_process_workers();

}  // namespace vk::app
