#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the hicolor PNGs from the SVG (librsvg2-bin). The PNGs are kept in
# the repository, so building the program needs no SVG renderer.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" tolvo_serial_sample.svg -o "tolvo_serial_sample-$size.png"
done
