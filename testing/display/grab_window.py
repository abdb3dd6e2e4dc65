#!/usr/bin/python3
"""Reads a mapped X window's pixels on the current display (Xvfb in the tests).

Usage: grab_window.py WINDOW_ID [PNG]
Prints the share of near-white pixels (each of red, green and blue at least 240), from 0 to 1,
and writes the picture to PNG when given.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

NEAR_WHITE = 240


def main():
    display = Gdk.Display.get_default()
    if display is None:
        sys.exit("no display")
    window = GdkX11.X11Window.foreign_new_for_display(display, int(sys.argv[1], 0))
    picture = Gdk.pixbuf_get_from_window(window, 0, 0, window.get_width(), window.get_height())
    if picture is None:
        sys.exit("the window could not be read")
    pixels = picture.get_pixels()
    channels, stride = picture.get_n_channels(), picture.get_rowstride()
    width, height = picture.get_width(), picture.get_height()
    white = 0
    for y in range(height):
        row = pixels[y * stride : y * stride + width * channels]
        for x in range(0, width * channels, channels):
            if row[x] >= NEAR_WHITE and row[x + 1] >= NEAR_WHITE and row[x + 2] >= NEAR_WHITE:
                white += 1
    print(f"{white / (width * height):.4f}")
    if len(sys.argv) > 2:
        picture.savev(sys.argv[2], "png", [], [])


if __name__ == "__main__":
    main()
