# The extra tags of vavevar.write and TiffWriter.write, each read back with libtiff's reading as
# tifffile gives it (and Pillow's), grey arrays as grey pages, and the refusals, which leave
# nothing touched.
import datetime
import os
import unittest

import numpy as np
import tifffile

import vavevar
from support import GREY_RAMP, TempDirCase, pages

ICC = "/usr/share/color/icc/ghostscript/"


def profile(name):
    with open(ICC + name, "rb") as f:
        return f.read()


class TagsTest(TempDirCase):
    def test_every_keyword_reads_back_as_given(self):
        srgb = profile("srgb.icc")
        given = dict(description="a page", datetime="2024:02:29 23:59:59", icc_profile=srgb,
                     orientation=1, subfiletype=2, page_number=(3, 10), page_name="p. 4",
                     document_name="batch 7", make="HP", model="ScanJet", artist="A. Scanner",
                     copyright="(c) the archive", xmp=b"<x:xmpmeta/>")
        names = dict(description="ImageDescription", datetime="DateTime", icc_profile="InterColorProfile",
                     orientation="Orientation", subfiletype="NewSubfileType", page_number="PageNumber",
                     page_name="PageName", document_name="DocumentName", make="Make", model="Model",
                     artist="Artist", copyright="Copyright", xmp="XMP")
        colour = np.random.default_rng(1).integers(0, 256, (20, 30, 3), dtype=np.uint8)
        path = self.path("tags.tif")
        vavevar.write(path, colour, **given)
        with vavevar.TiffWriter(path, append=True, artist="default") as writer:
            writer.write(colour, model="second")
        with tifffile.TiffFile(path) as tif:
            first, second = (page.tags for page in tif.pages)
            for keyword, name in names.items():
                value = first[name].value
                want = given[keyword]
                if keyword in ("subfiletype",):
                    value = int(value)
                self.assertEqual(value if not isinstance(value, tuple) else tuple(value), want, keyword)
            self.assertEqual(second["Artist"].value, "default")
            self.assertEqual(second["Model"].value, "second")
        self.assertTrue(np.array_equal(pages(path)[0][0], colour))

    def test_the_profile_by_tifffiles_name_too_but_not_by_both(self):
        srgb, a98 = profile("srgb.icc"), profile("a98.icc")
        colour = np.random.default_rng(2).integers(0, 256, (12, 9, 3), dtype=np.uint8)
        ours, theirs = self.path("ours.tif"), self.path("theirs.tif")
        vavevar.write(ours, colour, icc_profile=srgb)
        vavevar.write(theirs, colour, iccprofile=srgb)
        with open(ours, "rb") as a, open(theirs, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # A writer's default by one name, a page's by the other, which overrides it; a stack.
        path = self.path("writer.tif")
        with vavevar.TiffWriter(path, iccprofile=srgb) as writer:
            writer.write(colour)
            writer.write(colour, icc_profile=a98)
        vavevar.write(path, np.stack([colour, colour]), append=True, iccprofile=a98)
        with tifffile.TiffFile(path) as tif:
            self.assertEqual([page.tags["InterColorProfile"].value for page in tif.pages],
                             [srgb, a98, a98, a98])
        both = dict(icc_profile=srgb, iccprofile=srgb)
        refused = self.path("both.tif")
        with self.assertRaisesRegex(TypeError, "icc_profile and iccprofile"):
            vavevar.write(refused, colour, **both)
        with self.assertRaises(TypeError):
            vavevar.TiffWriter(refused, **both)
        with vavevar.TiffWriter(refused) as writer:
            with self.assertRaises(TypeError):
                writer.write(colour, **both)
            writer.write(colour, iccprofile=srgb)
        self.assertEqual(len(pages(refused)), 1)

    def test_datetime_takes_a_datetime_or_now(self):
        when = datetime.datetime(2001, 2, 3, 4, 5, 6)
        vavevar.write(self.path("when.tif"), np.zeros((2, 2), bool), datetime=when)
        before = datetime.datetime.now().replace(microsecond=0)
        vavevar.write(self.path("now.tif"), np.zeros((2, 2), bool), datetime=True)
        with tifffile.TiffFile(self.path("when.tif")) as tif:
            self.assertEqual(tif.pages[0].tags["DateTime"].value, "2001:02:03 04:05:06")
        with tifffile.TiffFile(self.path("now.tif")) as tif:
            now = datetime.datetime.strptime(tif.pages[0].tags["DateTime"].value, "%Y:%m:%d %H:%M:%S")
        self.assertTrue(before <= now <= datetime.datetime.now())

    def test_grey_arrays_are_grey_pages_and_a_ramp_palette_keeps_a_palette(self):
        grey = np.arange(60, dtype=np.uint8).reshape(6, 10)
        vavevar.write(self.path("grey.tif"), grey, iccprofile=profile("sgray.icc"))
        vavevar.write(self.path("ramp.tif"), grey, palette=GREY_RAMP)
        for name, photometric in (("grey.tif", 1), ("ramp.tif", 3)):
            with tifffile.TiffFile(self.path(name)) as tif:
                self.assertEqual(int(tif.pages[0].photometric), photometric, name)
                self.assertTrue(np.array_equal(tif.pages[0].asarray() if photometric == 1 else
                                               tif.pages[0].asarray(), grey), name)
            self.assertTrue(np.array_equal(pages(self.path(name))[0][0][..., 0], grey), name)

    def test_refusals_touch_nothing(self):
        colour = np.zeros((4, 4, 3), np.uint8)
        cases = [
            (TypeError, dict(colour_profile=b"x")),
            (ValueError, dict(datetime="2024-02-29 23:59:59")),
            (ValueError, dict(datetime="2023:02:29 00:00:00")),
            (ValueError, dict(artist="Zoë")),
            (ValueError, dict(orientation=9)),
            (ValueError, dict(page_number=(3, 3))),
            (ValueError, dict(subfiletype=1)),
            (ValueError, dict(icc_profile=b"not a profile" * 20)),
            (TypeError, dict(icc_profile="text")),
            # Only the page tells that a grey profile does not describe its colours.
            (ValueError, dict(icc_profile=profile("sgray.icc"))),
        ]
        path = self.path("refused.tif")
        for error, tags in cases:
            with self.assertRaises(error, msg=tags):
                vavevar.write(path, colour, **tags)
            self.assertFalse(os.path.lexists(path), tags)
        # In a writer the refused page's job had begun, on the file that its run creates: ended
        # before its first row, it adds no page and the writer goes on, as its first page and
        # after one.
        other = np.full((4, 4, 3), 200, np.uint8)
        with vavevar.TiffWriter(path) as writer:
            with self.assertRaises(ValueError):
                writer.write(colour, icc_profile=profile("sgray.icc"))
            writer.write(colour)
            with self.assertRaises(ValueError):
                writer.write(other, icc_profile=profile("sgray.icc"))
            writer.write(other)
        self.assertEqual([page[0].tolist() for page in pages(path)],
                         [colour.tolist(), other.tolist()])


if __name__ == "__main__":
    unittest.main()
