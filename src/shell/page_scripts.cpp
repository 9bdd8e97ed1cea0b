/*
 * Holds the JavaScript that joins the page to native code, and fills in the bridge's placeholders.
 * The bridge has to run first: both link scripts look for window.__KELVORANE_IPC__ once and return
 * if it is absent. Calls leave as JSON text through the script-message handler, and the text that
 * comes back is parsed into either a thrown `error` or a returned `ok`. Events travel the other
 * way, through the delivery body into a function that the bridge keeps under a symbol.
 */
#include "shell/page_scripts.h"

#include <fmt/format.h>

namespace kel::shell {

namespace {

// {0}: the scheme followed by ":", {1}: the host, {2}: the message handler's name.
constexpr std::string_view bridge_template = R"js((function () {{
  'use strict';
  if (location.protocol !== '{0}' || location.host !== '{1}') return;
  if (Object.prototype.hasOwnProperty.call(window, '__KELVORANE_IPC__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers['{2}'];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);

  function errorText(error) {{
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }}

  function invoke(name, args) {{
    var message;
    try {{
      message = JSON.stringify({{ name: String(name), args: args === undefined || args === null ? {{}} : args }});
    }} catch (error) {{
      return Promise.reject(errorText(error));
    }}
    return post(message).then(function (text) {{
      var answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok;
    }}, function (error) {{
      throw errorText(error);
    }});
  }}

  var listeners = new Map();
  var nextId = 1;

  function listen(event, handler) {{
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var name = String(event);
    var id = nextId++;
    listeners.set(id, {{ event: name, handler: handler }});
    return invoke('events.listen', {{ event: name, handler: id }}).then(function () {{
      return function unlisten() {{
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke('events.unlisten', {{ event: name, id: id }}).then(function () {{}}, function () {{}});
      }};
    }}, function (error) {{
      listeners.delete(id);
      throw error;
    }});
  }}

  // A batch of [event, payload] pairs in emission order.
  function deliver(batchText) {{
    JSON.parse(batchText).forEach(function (pair) {{
      var event = pair[0];
      var payload = pair[1];
      listeners.forEach(function (entry, id) {{
        if (entry.event !== event) return;
        try {{
          entry.handler({{ event: event, id: id, payload: payload }});
        }} catch (error) {{
          console.error(error);
        }}
      }});
    }});
  }}

  var ipc = {{ invoke: invoke, listen: listen }};
  Object.defineProperty(ipc, Symbol.for('kelvorane.ipc.deliver'), {{ value: deliver }});
  Object.freeze(ipc);
  Object.defineProperty(window, '__KELVORANE_IPC__', {{ value: ipc, enumerable: false, configurable: false, writable: false }});
}})();
)js";

// Listens on document.body, so installation waits until the document is parsed and the body
// exists. The walk up from the click target lets a click on an image or span inside a link count,
// and it stops at the first link whether or not that link qualifies. Calling preventDefault keeps
// the web view from following the link and also tells the opener script that the click is taken.
constexpr std::string_view shell_link = R"js((function () {
  'use strict';
  var ipc = window.__KELVORANE_IPC__;
  if (!ipc) return;
  function install() {
    document.body.addEventListener('click', function (event) {
      var target = event.target;
      while (target != null) {
        if (target.matches && target.matches('a')) {
          var href = target.href;
          if (href !== '' &&
              ['http://', 'https://', 'mailto:', 'tel:'].some(function (prefix) { return href.startsWith(prefix); }) &&
              target.target === '_blank') {
            ipc.invoke('shell.open', { url: href }).catch(function (error) { console.warn(error); });
            event.preventDefault();
          }
          break;
        }
        target = target.parentElement;
      }
    });
  }
  if (document.readyState === 'complete' || document.readyState === 'interactive') {
    install();
  } else {
    window.addEventListener('DOMContentLoaded', install, true);
  }
})();
)js";

// Listens on window, which a bubbling click reaches after document.body, so a link already taken
// by the shell script arrives with defaultPrevented set and is not opened twice. composedPath also
// finds links inside open shadow trees, where event.target would name only the host element.
// Clicks with the meta or alt key stay with the web view.
constexpr std::string_view opener_link = R"js((function () {
  'use strict';
  var ipc = window.__KELVORANE_IPC__;
  if (!ipc) return;
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = event.composedPath().find(function (node) {
      return node instanceof Element && node.tagName === 'A';
    });
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (error) {
      return;
    }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) === -1) return;
    event.preventDefault();
    ipc.invoke('opener.open_url', { url: url.href }).catch(function (error) { console.warn(error); });
  });
})();
)js";

// Expects `batch` in scope: the JSON text of a list of [name, payload] pairs, the form
// EventHub::flush builds. On a page where the bridge did not install itself the batch is dropped
// quietly.
constexpr std::string_view deliver_body = R"js(var ipc = window.__KELVORANE_IPC__;
var deliver = ipc && ipc[Symbol.for('kelvorane.ipc.deliver')];
if (deliver) deliver(batch);
)js";

}  // namespace

// The template is a fmt format string, so its literal JavaScript braces are doubled; with
// fmt::runtime a stray single brace shows up only as an exception when this runs. The colon is
// added because location.protocol includes it: "kelvorane" becomes "kelvorane:". The values are
// pasted as they are into single-quoted JavaScript strings, so they must contain no quote or
// backslash.
std::string bridge_script(std::string_view scheme, std::string_view host) {
  return fmt::format(fmt::runtime(bridge_template), fmt::format("{}:", scheme), host, ipc_handler_name);
}

std::string_view shell_link_script() {
  return shell_link;
}
std::string_view opener_link_script() {
  return opener_link;
}
std::string_view deliver_event_body() {
  return deliver_body;
}

}  // namespace kel::shell
