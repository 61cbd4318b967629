// Short turns for the thread that launches a child, from the launch until its reply is sent.
#pragma once

namespace tallowen::platform::posix {

// Before a launch: the calling thread asks for short turns (Linux 6.12 and later; best effort).
// The child's exec wakes its launcher, and the kernel may queue the launcher behind the new child
// on the child's processor, where the child's dynamic loading runs for milliseconds while the
// other processor idles: with a shorter turn than the child's, the woken launcher takes the
// processor at once. It keeps them for what it does after the launch (given back at once, they
// let the new child take the processor back from it), until end_launch_turns gives them back. Only
// an ordinary thread at nice 0 or above is changed, and with reset-on-fork, so that the child
// starts with what it would have inherited without it.
void shorten_turns_for_launch() noexcept;

}  // namespace tallowen::platform::posix
