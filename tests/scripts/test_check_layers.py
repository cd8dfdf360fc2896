"""The layer check on small hand-made trees: each rule fails when broken."""

import importlib.util
import os
import tempfile
import textwrap
import unittest

_SCRIPT = os.path.join(os.path.dirname(__file__), '..', '..', 'scripts', 'check_layers.py')
_spec = importlib.util.spec_from_file_location('check_layers', _SCRIPT)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

ARCHITECTURE = textwrap.dedent('''\
    # Architecture
    ## Layers
    | Layer | Packages |
    |---|---|
    | 0.0 base | `internal/errors` |
    | 0.1 system | `internal/platform`, `internal/regex` |
    | 0.2 helpers | `internal/common` |
    | 4 services | `internal/uploader`, `internal/updater` (planned) |
    | 5.5 tools | `tools/*` |
    | 6 commands | `cmd` |
    | 7 entry | `root` (src/root.cpp) |
    ## Libraries
    | Library headers | Only in |
    |---|---|
    | `<re2/` | `internal/regex` |
    ## Known exceptions
    | File | Include |
    |---|---|
    | `src/internal/uploader/up.cpp` | `<re2/re2.h>` |
    ''')

# A tree that follows every rule.
GOOD = {
    'src/internal/errors/errors.hpp': '#pragma once\n#include <string>\n',
    'src/internal/platform/platform.cpp': '#include "internal/errors/errors.hpp"\n',
    'src/internal/regex/regex.cpp': '#include <re2/re2.h>\n#include "internal/platform/p.hpp"\n',
    'src/internal/common/common.cpp': '#include "internal/platform/platform.hpp"\n',
    'src/internal/uploader/up.cpp': '#include <re2/re2.h>\n#include "internal/common/c.hpp"\n',
    'src/cmd/sync.cpp': '#include "internal/uploader/up.hpp"\n',
    'src/root.cpp': '#include "cmd/sync.hpp"\n',
    'tools/redact/main.cpp': '#include "internal/uploader/up.hpp"\n',
}


class CheckLayersTest(unittest.TestCase):
    def problems(self, changes):
        files = dict(GOOD)
        files.update(changes)
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, 'ARCHITECTURE.md'), 'w') as f:
                f.write(ARCHITECTURE)
            for rel, text in files.items():
                if text is None:
                    continue
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, 'w') as f:
                    f.write(text)
            return check_layers.check(root)

    def test_a_tree_that_follows_the_table_passes(self):
        self.assertEqual(self.problems({}), [])

    def test_each_broken_rule_is_reported_where_it_happens(self):
        cases = [
            ('upward include inside layer 0',
             {'src/internal/platform/platform.cpp': '#include <vector>\n'
                                                    '  #  include "internal/common/strutil.hpp"\n'},
             'src/internal/platform/platform.cpp:2: internal/platform (layer 0.1) includes '
             '"internal/common/strutil.hpp" of internal/common (layer 0.2)'),
            ('service includes a command',
             {'src/internal/uploader/up.cpp': '#include <re2/re2.h>\n#include "cmd/sync.hpp"\n'},
             'src/internal/uploader/up.cpp:2: internal/uploader (layer 4) includes "cmd/sync.hpp" '
             'of cmd (layer 6)'),
            ('a tool includes a command',
             {'tools/redact/main.cpp': '#include "cmd/sync.hpp"\n'},
             'tools/redact/main.cpp:1: tools/redact (layer 5.5) includes "cmd/sync.hpp"'),
            ('library outside its adapter',
             {'src/internal/common/common.cpp': '#include <re2/set.h>\n'},
             'src/internal/common/common.cpp:1: internal/common includes <re2/set.h>; only '
             'internal/regex may include it'),
            ('package missing from the table',
             {'src/internal/newpkg/new.cpp': '#include "internal/errors/errors.hpp"\n'},
             'ARCHITECTURE.md: package internal/newpkg is in no layer'),
            ('planned package that exists',
             {'src/internal/updater/u.cpp': '\n'},
             'ARCHITECTURE.md: internal/updater exists but is marked (planned)'),
            ('listed package that is gone',
             {'src/internal/regex/regex.cpp': None},
             'ARCHITECTURE.md: internal/regex is listed but does not exist'),
            ('exception no longer needed',
             {'src/internal/uploader/up.cpp': '#include "internal/common/c.hpp"\n'},
             'ARCHITECTURE.md: known exception src/internal/uploader/up.cpp -> <re2/re2.h> no '
             'longer occurs'),
        ]
        for name, changes, want in cases:
            with self.subTest(name):
                got = self.problems(changes)
                self.assertEqual(len(got), 1, got)
                self.assertTrue(got[0].startswith(want), got[0])


if __name__ == '__main__':
    unittest.main()
