# Test images for the tags that the host carries from its inputs: colour profiles in PNG (iCCP),
# JPEG (APP2) and TIFF (tag 34675), EXIF and TIFF Orientations, a CMYK profile that no page of
# the filter's takes, and a grey scan; each profile also saved alone as NAME.icc, as Pillow reads
# it back from the image, for the test to compare with what libtiff reads from the page.
# Usage: tag_images.py DIR (the profiles are those of Debian's libgs-common).
import sys

import numpy as np
from PIL import Image

out = sys.argv[1]
ICC = "/usr/share/color/icc/ghostscript/"
srgb = open(ICC + "srgb.icc", "rb").read()
gray = open(ICC + "sgray.icc", "rb").read()
cmyk = open(ICC + "default_cmyk.icc", "rb").read()
rng = np.random.default_rng(11)
colour = rng.integers(0, 256, (30, 41, 3), dtype=np.uint8)
scan = (np.add.outer(np.arange(120) * 2, np.arange(90)) % 256).astype(np.uint8)


def exif(orientation):
    e = Image.Exif()
    e[0x0112] = orientation
    return e.tobytes()


def save(name, im, **opts):
    im.save(f"{out}/{name}", **opts)
    profile = Image.open(f"{out}/{name}").info.get("icc_profile")
    if profile:
        open(f"{out}/{name}.icc", "wb").write(profile)


save("rgb_icc.png", Image.fromarray(colour), icc_profile=srgb)
save("rgb_icc_6.jpg", Image.fromarray(colour), icc_profile=srgb, exif=exif(6), quality=95)
save("rgb_1.jpg", Image.fromarray(colour), exif=exif(1), quality=95)
save("rgb_icc_3.tif", Image.fromarray(colour), tiffinfo={274: 3, 34675: srgb})
save("grey_icc.png", Image.fromarray(scan), icc_profile=gray)
save("cmyk_icc.jpg", Image.fromarray(colour).convert("CMYK"), icc_profile=cmyk, quality=95)
save("scan.png", Image.fromarray(scan), dpi=(300, 300))
