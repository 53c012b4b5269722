#include "gui/input_queue.h"

#include <GLFW/glfw3.h>  // key, action and modifier codes only

#include <algorithm>
#include <array>
#include <cstddef>

namespace varnel::input {

namespace {

// A key whose press only types its character: no shortcut can be made of it.
bool text_key(const Event& e) {
  return e.kind == Event::Key && e.code >= GLFW_KEY_SPACE && e.code <= GLFW_KEY_WORLD_2 &&
         (e.mods & (GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER)) == 0;
}

// The kinds of event a frame has taken so far, one bit per Event::Kind. Characters never share a
// frame with keys or buttons (the toolkit sees a frame's text apart from its key states, so a
// shortcut and typed text would arrive out of order), and a frame takes at most one button
// change, since the toolkit sees only the button's state at the start of a frame.
constexpr int bit(Event::Kind kind) { return 1 << kind; }
constexpr int kKeyBit = bit(Event::Key);
constexpr int kCharBit = bit(Event::Char);
constexpr int kButtonBit = bit(Event::Button);

bool is(const Event& e, int key, int action, int mods) {
  return e.kind == Event::Key && e.code == key && e.action == action && e.mods == mods;
}

// Counts the press-release pairs of one key at the front of the queue, and removes all but the
// first pair; gives how many it removed.
int collapse_burst(std::deque<Event>& q) {
  const Event first = q.front();
  std::size_t pairs = 0;
  while (2 * pairs + 1 < q.size() && is(q[2 * pairs], first.code, GLFW_PRESS, first.mods) &&
         is(q[2 * pairs + 1], first.code, GLFW_RELEASE, first.mods))
    ++pairs;
  if (pairs < 2) return 0;
  q.erase(q.begin() + 2, q.begin() + static_cast<std::ptrdiff_t>(2 * pairs));
  return static_cast<int>(pairs - 1);
}

}  // namespace

void trickle(std::deque<Event>& q, Sink& sink) {
  std::array<bool, GLFW_KEY_LAST + 1> changed{};
  int kinds = 0;
  bool any_press = false;
  while (!q.empty()) {
    const Event e = q.front();
    if (text_key(e)) {
      q.pop_front();
      sink.key(e.code, e.action, e.mods);
      continue;
    }
    if (e.kind == Event::Char ? (kinds & (kKeyBit | kButtonBit)) : (kinds & kCharBit)) break;
    if (e.kind == Event::Button && (kinds & kButtonBit)) break;
    const bool known_key = e.kind == Event::Key && e.code >= 0 && e.code <= GLFW_KEY_LAST;
    if (known_key && changed[static_cast<std::size_t>(e.code)]) break;
    if (e.kind == Event::Key && e.action == GLFW_RELEASE && any_press) break;
    if (e.kind == Event::Key && e.action == GLFW_PRESS && sink.counts_presses(e.code))
      sink.add_presses(e.code, collapse_burst(q));
    q.pop_front();
    kinds |= bit(e.kind);
    switch (e.kind) {
      case Event::Key:
        if (known_key) changed[static_cast<std::size_t>(e.code)] = true;
        any_press |= e.action == GLFW_PRESS;
        sink.key(e.code, e.action, e.mods);
        break;
      case Event::Char:
        sink.character(static_cast<unsigned>(e.code));
        break;
      case Event::Button:
        sink.button(e.code, e.action, e.mods);
        break;
    }
  }
}

}  // namespace varnel::input
