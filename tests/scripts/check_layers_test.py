#!/usr/bin/env python3
"""scripts/check-layers on a scratch copy of the tree: clean as it is, and each planted fault
is reported, naming the file it was planted in."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else __file__).resolve()
if SOURCE.is_file():
    SOURCE = SOURCE.parent.parent.parent

# (what, file to write or append to, text, words the report must hold)
PLANTS = [
    ("an upward include", "src/base/plant.h", '#include "meetings/session.h"\n', "base includes meetings"),
    ("a side-by-side include", "src/requests/plant.cpp", '#include "chatgpt/chatgpt.h"\n',
     "requests includes chatgpt"),
    ("an angle-bracket include of a folder above", "src/base/plant.h",
     "#include <meeting_audio/engine.h>\n", "base includes meeting-audio"),
    ("an angle-bracket include of the app", "src/net/plant.cpp", "#include <app/tasks.h>\n",
     "net includes app"),
    ("GTK outside the shell", "src/commands/plant.cpp", "#include <gtk/gtk.h>\n", "GTK or WebKit"),
    ("WebKit outside the shell", "src/app/plant.cpp", "#include <webkit2/webkit2.h>\n", "GTK or WebKit"),
    ("GLib outside the shell", "src/core/plant.cpp", "#include <glib.h>\n", "GTK or WebKit"),
    ("Asio in a blocking folder", "src/tools/plant.cpp", "#include <boost/asio/io_context.hpp>\n",
     "blocking folder"),
    ("Asio in the audio engine", "meeting-audio/src/common/plant.cpp",
     "#include <boost/asio/post.hpp>\n", "blocking folder"),
    ("Beast outside net", "src/meetings/plant.cpp", "#include <boost/beast/http.hpp>\n",
     "only net does"),
    ("a relative include", "src/meetings/plant.cpp", '#include "../shell/run.h"\n', "relative include"),
    ("a relative include within a folder", "src/net/plant.cpp", '#include "./detail/connect.h"\n',
     "relative include"),
    ("a .hpp file", "src/core/plant.hpp", '#include "shell/run.h"\n', ".h and .cpp"),
    ("the audio engine including the app", "meeting-audio/src/vad/plant.cpp",
     '#include "meetings/session.h"\n', "meeting-audio includes meetings"),
    ("the audio engine including base", "meeting-audio/src/vad/plant.cpp",
     "#include <base/text.h>\n", "meeting-audio includes base"),
    ("a folder with no place", "src/extras/plant.cpp", "int x;\n", "no place in the layers"),
    ("an upward link", "src/net/CMakeLists.txt", "target_link_libraries(brisko_net PUBLIC brisko_meetings)\n",
     "links brisko_meetings of meetings"),
    ("a multi-line upward link", "src/config/CMakeLists.txt",
     "target_link_libraries(brisko_config\n  PUBLIC brisko_core\n  PRIVATE brisko_shell)\n",
     "links brisko_shell of shell"),
    ("Asio linked in a blocking folder", "src/tools/CMakeLists.txt",
     "target_link_libraries(brisko_tools PRIVATE brisko_asio)\n", "links brisko_asio"),
]


def run(root):
    return subprocess.run([sys.executable, str(root / "scripts/check-layers"), str(root)],
                          capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = pathlib.Path(cls.scratch.name)
        for part in ("src", "meeting-audio"):
            shutil.copytree(SOURCE / part, cls.root / part, ignore=shutil.ignore_patterns("build"))
        (cls.root / "scripts").mkdir()
        shutil.copy(SOURCE / "scripts/check-layers", cls.root / "scripts/check-layers")
        shutil.copy(SOURCE / "README.md", cls.root / "README.md")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_the_tree_as_it_is_is_clean(self):
        result = run(self.root)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_each_planted_fault_is_reported(self):
        for what, name, text, words in PLANTS:
            with self.subTest(what):
                path = self.root / name
                before = path.read_text() if path.exists() else None
                created_dir = not path.parent.exists()
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text((before or "") + text)
                try:
                    result = run(self.root)
                finally:
                    if before is None:
                        path.unlink()
                        if created_dir:
                            path.parent.rmdir()
                    else:
                        path.write_text(before)
                self.assertEqual(result.returncode, 1, f"{what}: not reported")
                self.assertIn(words, result.stdout)
                # The report names the file, or for a folder out of place, the folder.
                self.assertIn(str(pathlib.PurePath(name).parent), result.stdout)

    def test_the_readme_table_follows_the_layers(self):
        readme = self.root / "README.md"
        before = readme.read_text()
        try:
            readme.write_text(before.replace("\nmeetings  ", "\nmeetingz  ", 1)
                              .replace("\nrequests  ", "\nmeetings  ", 1)
                              .replace("\nmeetingz  ", "\nrequests  ", 1))
            result = run(self.root)
        finally:
            readme.write_text(before)
        self.assertEqual(result.returncode, 1)
        self.assertIn("README.md: the table of folders", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
