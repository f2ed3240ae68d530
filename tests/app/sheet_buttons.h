#pragma once

namespace platform {
class AlertSheet;
}

namespace qb::test {

// Checks how `sheet` lays out its buttons: the first at the right edge of the
// sheet's content and the default with the keyboard focus, each next one to
// the left of the one before, and each title drawn whole with the style's
// button margin between it and the frame on both sides.
void expectButtonsFromTheRightEdge(platform::AlertSheet& sheet);

}  // namespace qb::test
