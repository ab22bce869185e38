/*
 * Answers each feature report that parses as a speaker request by passing it to the model and
 * sending the answers back as input reports. The script (answer shape, extra reports, hold index)
 * and the counters sit in one State behind a mutex. on_feature does its bookkeeping under the
 * lock, and it sends reports or unplugs the device only after releasing it.
 */
#include "tests/peers/keyboard/speaker_hid_face.hpp"

#include <algorithm>

namespace vk::peers::keyboard {

struct SpeakerHidFace::State {
    std::mutex mutex;
    SpeakerModel* model = nullptr;
    SpeakerAnswerShape shape = SpeakerAnswerShape::with_id;
    std::map<unsigned, std::vector<HidBytes>> before;
    std::optional<unsigned> hold;
    std::vector<HidBytes> held;
    unsigned requests = 0;
    bool unplugged = false;
};

SpeakerHidFace::SpeakerHidFace(platform::sim::HidSim& hid, platform::HidDeviceInfo info, SpeakerModel& model)
    : m_hid(hid), m_device(hid.plug(std::move(info))), m_state(std::make_shared<State>()) {
    m_state->model = &model;
    // The handler captures this, so the destructor clears it before anything else.
    m_device.on_feature_report([this](const HidBytes& report) { on_feature(report); });
}

SpeakerHidFace::~SpeakerHidFace() {
    m_device.on_feature_report({});
    // Skips unplugging when the model's break has already unplugged the device.
    if (!unplugged()) m_hid.unplug(m_device.info().path);
}

void SpeakerHidFace::set_shape(SpeakerAnswerShape shape) {
    std::lock_guard lock(m_state->mutex);
    m_state->shape = shape;
}

void SpeakerHidFace::before_answer(unsigned nth, std::vector<HidBytes> reports) {
    std::lock_guard lock(m_state->mutex);
    // A second call for the same nth replaces the earlier reports.
    m_state->before[nth] = std::move(reports);
}

void SpeakerHidFace::hold(unsigned nth) {
    std::lock_guard lock(m_state->mutex);
    m_state->hold = nth;
}

void SpeakerHidFace::release() {
    std::vector<HidBytes> held;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->hold.reset();
        // Taken under the lock and sent outside it. Clearing hold lets later requests answer at
        // once.
        held.swap(m_state->held);
    }
    for (auto& report : held) m_device.send_input(std::move(report));
}

std::size_t SpeakerHidFace::requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

bool SpeakerHidFace::unplugged() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->unplugged;
}

void SpeakerHidFace::on_feature(const HidBytes& report) {
    auto request = speaker_request_of(report);
    if (!request) return;
    std::vector<HidBytes> out;
    bool broken = false;
    bool held = false;
    {
        std::lock_guard lock(m_state->mutex);
        // Reports that do not parse as requests returned earlier and are not counted.
        const unsigned nth = ++m_state->requests;
        if (auto it = m_state->before.find(nth); it != m_state->before.end()) out = it->second;
        SpeakerModel::Output answers = m_state->model->handle(*request);
        broken = answers.broken;
        for (const Bytes& frame : answers.answers) out.push_back(speaker_answer_report(frame, m_state->shape));
        if (m_state->hold == nth) {
            held = true;
            // The held set includes any before-reports and replaces whatever was still held.
            m_state->held = std::move(out);
            out.clear();
        }
        if (broken) m_state->unplugged = true;
    }
    // On a break nothing is sent, not even the before-reports.
    if (broken) {
        m_hid.unplug(m_device.info().path);
        return;
    }
    if (held) return;
    for (auto& r : out) m_device.send_input(std::move(r));
}

}  // namespace vk::peers::keyboard
