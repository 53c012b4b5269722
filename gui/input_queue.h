#pragma once
// Window-system input queued between frames and handed to the toolkit a frame at a time.
//
// Dear ImGui 1.86 sees only the state of a key at the start of a frame, so a press and its release
// inside one event batch (a chord an automation tool sends as ctrl-down r-down ctrl-up r-up within
// a millisecond) would never be seen. Events therefore wait in a queue, and each frame takes what
// it can without losing one: at most one transition per key, a release only in a frame after its
// press, text and keys in separate frames. Two kinds of input are taken faster, since feeding them
// one transition per frame made a fast typist or a held arrow lag by seconds:
// * plain text keys (a printable key without Ctrl, Alt or Super): their characters carry the text,
//   so they go with the characters in one frame;
// * a burst of presses of a list arrow: the first press is fed as usual and the others are counted
//   and handed to the application, which steps that many rows in the same frame.

#include <deque>

namespace varnel::input {

struct Event {
  enum Kind { Key = 0, Char = 1, Button = 2 } kind;
  int code;    // GLFW key or mouse button, or the character
  int action;  // GLFW_PRESS / GLFW_RELEASE (keys and buttons)
  int mods;
};

// Where one frame's input goes: the toolkit's backend, and the application for counted presses.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void key(int key, int action, int mods) = 0;
  virtual void character(unsigned int c) = 0;
  virtual void button(int button, int action, int mods) = 0;
  // Whether presses of this key may be counted instead of fed one per frame.
  virtual bool counts_presses(int key) const = 0;
  virtual void add_presses(int key, int extra) = 0;
};

// Feeds the front of the queue for one frame (see above), removing what it fed.
void trickle(std::deque<Event>& queue, Sink& sink);

}  // namespace varnel::input
