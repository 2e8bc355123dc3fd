# Pillow's side of the host runs: every page of a multi-page TIFF written again as Group 4 with
# save_all, timed from opening the input to the output's close, inside the interpreter (its
# start and Pillow's import are not counted). Prints one time in seconds per run:
#     /usr/bin/python3 bench/pillow_pages.py IN.tif OUT.tif RUNS
import sys
import time

from PIL import Image


def main():
    source, target, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    for _ in range(runs):
        start = time.perf_counter()
        with Image.open(source) as image:
            image.save(target, save_all=True, compression="group4")
        print(f"{time.perf_counter() - start:.6f}", flush=True)


if __name__ == "__main__":
    main()
