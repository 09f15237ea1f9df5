"""Driving a program's web page the way a user does: real pointer clicks and key presses through
the X server, aimed at the elements where the accessibility bus says they are, and every step
confirmed by what the page then shows."""

from accessible import page_elements
from desktop import wait_for


def sized(element):
    return element if element and element["width"] > 0 and element["height"] > 0 else None


class Page:
    """The page in the window `window` (a desktop.Window) whose title is `title`."""

    def __init__(self, desktop, window, title):
        self.desktop = desktop
        self.window = window
        self.title = title

    def elements(self):
        return page_elements(self.desktop.env, self.title)

    def element(self, element_id):
        """The element, once the page shows it with a size (hidden elements are not published)."""
        return self.wait_until(f"the element #{element_id}",
                               lambda elements: sized(elements.get(element_id)))

    def enabled_element(self, element_id):
        """The element, once the page shows it with a size and it is enabled (a disabled button,
        such as the update check's while a check runs, ignores a click)."""
        def enabled(elements):
            element = sized(elements.get(element_id))
            return element if element and element.get("enabled") else None
        return self.wait_until(f"the element #{element_id} to be enabled", enabled)

    def wait_until(self, what, condition):
        """The first truthy condition(elements) of the page; the failure names what it showed."""
        seen = []

        def holds():
            elements = self.elements()
            seen[:] = sorted(elements)
            return condition(elements)
        try:
            return wait_for(f"{what} on the page {self.title!r}", holds)
        except AssertionError as failure:
            raise AssertionError(f"{failure}; the page shows {', '.join(seen)}") from None

    def click(self, element_id):
        """Clicks the middle of the element once it is enabled; it must lie inside the window's
        visible part.

        An element that takes the focus (a button, a tab, a field) is pressed, and released only
        once the page shows that it heard the press (the element has the focus): the release then
        always finds the press the page took, and the page's click follows. A press the page does
        not hear fails here, naming the element, instead of passing for a click."""
        element = self.enabled_element(element_id)
        x = element["x"] + element["width"] // 2
        y = element["y"] + element["height"] // 2
        left, top, width, height = self.window.geometry()
        if not (left <= x < left + width and top <= y < top + height):
            raise AssertionError(f"#{element_id} at {x},{y} lies outside the window "
                                 f"{width}x{height}+{left}+{top}")
        if not element.get("focusable") or element.get("focused"):
            self.desktop.x(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"])
            return element
        self.desktop.x(["xdotool", "mousemove", "--sync", str(x), str(y), "mousedown", "1"])
        try:
            wait_for(f"the press on #{element_id} to reach the page {self.title!r}",
                     lambda: self.elements().get(element_id, {}).get("focused"))
        finally:
            self.desktop.x(["xdotool", "mouseup", "1"])
        return element

    def focus(self, element_id):
        self.click(element_id)
        wait_for(f"#{element_id} to keep the keyboard focus",
                 lambda: self.elements().get(element_id, {}).get("focused"))

    def type_into(self, element_id, text):
        """Clicks a text field, types `text` on the keyboard and waits until the field holds it."""
        self.focus(element_id)
        self.desktop.x(["xdotool", "type", "--delay", "40", text])
        wait_for(f"#{element_id} to read {text!r}",
                 lambda: self.elements().get(element_id, {}).get("text") == text)

    def capture(self):
        """The window's pixels as the screen shows them (raw RGB)."""
        return self.desktop.screen_part(*self.window.geometry())

    def settled_unlike(self, before, what):
        """Waits until the window shows something other than `before` and holds still for three
        captures in a row (transitions over); returns that picture."""
        recent = []

        def still():
            recent[:] = recent[-2:] + [self.capture()]
            return recent[-1] if len(recent) == 3 and len(set(recent)) == 1 and recent[-1] != before \
                else None
        return wait_for(what, still, poll=0.2)
