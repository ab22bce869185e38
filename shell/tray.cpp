// The tray icon and its menu, and the shell's own small HTTP endpoints: the tray
// page a person uses in place of the menu-bar icon.
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "shell/app_impl.hpp"
#include "shell/envelope.hpp"

namespace vk::shell {

namespace {

// Served without the secret at /_shell/tray. The script takes its secret from the URL fragment and
// sends it in the X-VK-Secret header on each call. It rebuilds the menu from /_shell/tray/state
// every two seconds.
constexpr std::string_view TRAY_PAGE = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vellumkey tray</title>
<link rel="icon" type="image/svg+xml" href="/img/icon.svg">
<style>
body { font: 14px system-ui, sans-serif; margin: 1.5em; max-width: 28em; }
button { display: block; width: 100%; margin: .3em 0; padding: .5em; font: inherit; text-align: left; }
#icon { font-weight: bold; }
.note { color: #666; font-size: 12px; }
</style>
</head>
<body>
<p class="note">Stand-in for the menu-bar icon.</p>
<button id="icon" title="">Tray icon (click)</button>
<div id="menu"></div>
<button id="reopen">Dock icon (reopen)</button>
<p class="note" id="status"></p>
<script>
const secret = location.hash.slice(1);
const status = document.getElementById('status');
async function call(path, body) {
  const res = await fetch(path, { method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-VK-Secret': secret }, body });
  if (!res.ok) throw new Error(res.status + ' ' + await res.text());
  return res.headers.get('content-type')?.startsWith('application/json') ? res.json() : res.text();
}
async function refresh() {
  try {
    const state = await call('/_shell/tray/state');
    const menu = document.getElementById('menu');
    menu.replaceChildren();
    if (!state.tray) { status.textContent = 'no tray icon'; return; }
    document.getElementById('icon').title = state.tray.tooltip ?? '';
    for (const item of state.tray.menu) {
      const b = document.createElement('button');
      b.textContent = item.label;
      b.disabled = !item.enabled;
      b.onclick = () => call('/_shell/tray/menu', item.id).then(refresh, e => status.textContent = e.message);
      menu.append(b);
    }
    status.textContent = 'activation policy: ' + state.activation_policy;
  } catch (e) { status.textContent = e.message; }
}
document.getElementById('icon').onclick = () => call('/_shell/tray/icon', 'click').then(refresh);
document.getElementById('icon').ondblclick = () => call('/_shell/tray/icon', 'double_click').then(refresh);
document.getElementById('reopen').onclick = () => call('/_shell/reopen', '').then(refresh);
refresh();
setInterval(refresh, 2000);
</script>
</body>
</html>
)HTML";

// Plain reply with the given status; content_type stays at HttpResponse's default.
HttpResponse text(unsigned status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

}  // namespace

Result<void> App::create_tray(TrayOptions options) {
    auto& a = *m_impl;
    // Every check runs before the lock and must pass; the first failure returns with no tray
    // stored.
    for (const auto& item : options.menu) VK_TRY(a.check("tray.menu_item", item.id));
    VK_TRY(a.check("tray.menu"));
    VK_TRY(a.check("tray.create", options.id));
    std::lock_guard lock(a.mutex);
    // Only one tray may exist; a second call fails with ERR_INVALID and keeps the first.
    if (a.tray) return fail(std::string(ERR_INVALID), "tray icon already exists");
    a.tray = TrayState{std::move(options)};
    return {};
}

std::optional<TraySnapshot> App::tray() const {
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->tray) return std::nullopt;
    const auto& o = m_impl->tray->options;
    // Copies the option fields under the lock, so callers get a snapshot that later changes do not
    // alter.
    return TraySnapshot{o.id, o.menu, o.tooltip, o.icon, o.menu_on_left_click};
}

// Lookups happen under the lock, but the handler is copied out and run later on the main loop, so
// it can call App methods that take the mutex. Success means only that the click was queued.
Result<void> App::click_tray_menu_item(std::string_view id) {
    auto& a = *m_impl;
    std::function<void(App&, std::string_view)> handler;
    {
        std::lock_guard lock(a.mutex);
        if (!a.tray) return fail(std::string(ERR_UNAVAILABLE), "no tray icon");
        const auto& menu = a.tray->options.menu;
        auto it = std::find_if(menu.begin(), menu.end(), [&](const MenuItem& item) { return item.id == id; });
        // Unknown ids and disabled items fail without calling the handler; the HTTP route turns
        // both into 409.
        if (it == menu.end()) return fail(std::string(ERR_INVALID), "no tray menu item " + std::string(id));
        if (!it->enabled) return fail(std::string(ERR_INVALID), "tray menu item is disabled: " + std::string(id));
        handler = a.tray->options.on_menu_event;
    }
    // id is copied into the job because the caller's string_view may not outlive the post.
    if (handler) a.main.post([this, handler, id = std::string(id)] { handler(*this, id); });
    return {};
}

// Follows the menu's pattern: the icon handler is copied under the lock and posted. With no
// handler the event is dropped, but the call still succeeds.
Result<void> App::send_tray_icon_event(TrayIconEvent event) {
    auto& a = *m_impl;
    std::function<void(App&, const TrayIconEvent&)> handler;
    {
        std::lock_guard lock(a.mutex);
        if (!a.tray) return fail(std::string(ERR_UNAVAILABLE), "no tray icon");
        handler = a.tray->options.on_icon_event;
    }
    if (handler) a.main.post([this, handler, event] { handler(*this, event); });
    return {};
}

// Only the tray page itself is open. Every other route needs the matching secret, and every POST
// must also come from the server's own origin.
HttpResponse App::Impl::shell_http(const HttpRequest& request) {
    if (request.path == "/_shell/tray" && request.method == "GET") {
        HttpResponse r;
        r.content_type = "text/html; charset=utf-8";
        r.body = std::string(TRAY_PAGE);
        return r;
    }
    if (!secrets_equal(request.secret, secret)) return text(403, "forbidden: secret");
    if (request.method == "POST" && request.origin != server.origin()) return text(403, "forbidden: origin");

    // Answers {"tray": {...} or null, "activation_policy": name}, where the menu lists id, label
    // and enabled for each item.
    if (request.path == "/_shell/tray/state" && request.method == "GET") {
        json::Object state;
        auto snapshot = self->tray();
        if (snapshot) {
            json::Array menu;
            for (const auto& item : snapshot->menu) {
                menu.emplace_back(json::Object{{"id", envelope::valid_utf8(item.id)},
                                               {"label", envelope::valid_utf8(item.label)},
                                               {"enabled", item.enabled}});
            }
            json::Value tooltip = snapshot->tooltip ? json::Value(envelope::valid_utf8(*snapshot->tooltip)) : json::Value();
            state.set("tray", json::Object{{"id", envelope::valid_utf8(snapshot->id)},
                                           {"menu", std::move(menu)},
                                           {"tooltip", std::move(tooltip)}});
        } else {
            state.set("tray", nullptr);
        }
        state.set("activation_policy", std::string(activation_policy_name(self->activation_policy())));
        json::Writer writer;
        writer.object(state);
        HttpResponse r;
        r.content_type = "application/json";
        r.body = writer.take();
        return r;
    }
    if (request.path == "/_shell/tray/menu" && request.method == "POST") {
        // The body is taken as the menu item id exactly as sent, with no trimming.
        if (auto r = self->click_tray_menu_item(request.body); !r) return text(409, r.error().text);
        return text(200, "ok");
    }
    if (request.path == "/_shell/tray/icon" && request.method == "POST") {
        TrayIconEvent event;
        // Only the exact bodies click and double_click are accepted; anything else gets 400 before
        // the tray is checked.
        if (request.body == "click") {
            event.kind = TrayIconEvent::Kind::click;
        } else if (request.body == "double_click") {
            event.kind = TrayIconEvent::Kind::double_click;
        } else {
            return text(400, "unknown icon event");
        }
        if (auto r = self->send_tray_icon_event(event); !r) return text(409, r.error().text);
        return text(200, "ok");
    }
    // Answers ok whatever reopen did.
    if (request.path == "/_shell/reopen" && request.method == "POST") {
        self->reopen();
        return text(200, "ok");
    }
    // Known paths called with the wrong method also end here once they pass the checks above.
    return text(404, "not found");
}

}  // namespace vk::shell
