// Keeps the test support library non-empty before any fake peer exists.
