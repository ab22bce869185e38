#pragma once
// The road of an edit session, for the session driver: the selection is read
// first while the microphone fills the pre-roll; a stop, an abort, a closed
// audio channel and the maximum duration are handled meanwhile. A selection
// makes an edit session, no selection an assistant session once the speech
// service confirms it can take one. The source is then committed under the
// lifecycle lock (the session announced, its mode reported, Listening or
// Draining), and after the binding the pre-roll is replayed, oldest first,
// before any live audio.
//
//   DriverParts parts;
//   parts.edit_road = [streaming] { return make_edit_road(streaming); };

#include "recording/session/edit_source.hpp"
#include "recording/session/steps.hpp"

#include <memory>

namespace vk::recording::session {

// One road per session; `capture` reads the selection (the system's by default).
[[nodiscard]] std::unique_ptr<EditRoad> make_edit_road(std::shared_ptr<StreamingSteps> streaming,
                                                       EditSourceCapture capture = system_edit_source_capture());

}  // namespace vk::recording::session
