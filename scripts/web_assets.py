#!/usr/bin/env python3
"""Writes the browser client page's files as C++ source, so the executable
serves them without reading anything at run time.

Usage: web_assets.py WEB_FOLDER OUTPUT.cpp

WEB_FOLDER is web/ with its node_modules installed (npm ci). The page is
"/" (index.html), "/app.js" (the terminal emulator, its fit add-on, the HMAC
library, the noble cryptography for pages without WebCrypto, then the
page's own scripts, in that order) and "/app.css" (the
emulator's style sheet, then the page's); the files that make it an
installable app follow as they are: the service worker, the manifest and
the icons.
"""
import json
import os
import re
import sys

# Source map references would make a browser ask for files the agent does
# not have.
def without_source_map(text):
    return "\n".join(line for line in text.split("\n") if not line.startswith("//# sourceMappingURL="))


def read(web, relative):
    path = os.path.join(web, relative)
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        sys.exit(f"web_assets.py: {path} is missing; run scripts/setup.sh (npm ci in web/)")


def read_bytes(web, relative):
    with open(os.path.join(web, relative), "rb") as f:
        return f.read()


# The noble libraries a page without crypto.subtle seals with (plain HTTP
# on the local network is not a secure context). They ship as CommonJS
# modules; the page gets them as one script that defines
# window.TarnwickNoble, each module wrapped in a function with its own
# require(), in the order the entries below need them.
NOBLE_ENTRIES = {
    "p256": ("@noble/curves/nist.js", "p256"),
    "sha256": ("@noble/hashes/sha2.js", "sha256"),
    "hkdf": ("@noble/hashes/hkdf.js", "hkdf"),
    "gcm": ("@noble/ciphers/aes.js", "gcm"),
}
REQUIRE = re.compile(r'\brequire\("([^"]+)"\)')


def resolve_module(importer, name):
    if name.startswith("."):
        path = os.path.normpath(os.path.join(os.path.dirname(importer), name))
    else:
        path = "node_modules/" + name
    return path if path.endswith(".js") else path + ".js"


def noble_bundle(web):
    modules = {}  # path -> (source, {name in require(): path})
    waiting = [resolve_module("", entry) for entry, _ in NOBLE_ENTRIES.values()]
    while waiting:
        path = waiting.pop()
        if path in modules:
            continue
        source = without_source_map(read(web, path))
        names = {name: resolve_module(path, name) for name in REQUIRE.findall(source)}
        modules[path] = (source, names)
        waiting.extend(names.values())
    out = ["var TarnwickNoble = (function () {", '"use strict";', "var modules = {};"]
    for path, (source, names) in sorted(modules.items()):
        out.append(f"modules[{json.dumps(path)}] = [{json.dumps(names, sort_keys=True)}, "
                   "function (module, exports, require) {")
        out.append(source)
        out.append("}];")
    out.append("""var loaded = {};
function load(path) {
  if (loaded[path]) return loaded[path].exports;
  var module = (loaded[path] = { exports: {} });
  var names = modules[path][0];
  modules[path][1](module, module.exports, function (name) {
    if (!(name in names)) throw new Error("not bundled: " + name);
    return load(names[name]);
  });
  return module.exports;
}""")
    exports = ", ".join(f"{key}: load({json.dumps(resolve_module('', entry))}).{name}"
                        for key, (entry, name) in NOBLE_ENTRIES.items())
    out.append(f"return {{ {exports} }};")
    out.append("})();")
    return "\n".join(out)


# The installable app's files, served as they are.
APP_FILES = [
    ("/sw.js", "text/javascript; charset=utf-8", "src/sw.js"),
    ("/manifest.webmanifest", "application/manifest+json", "src/manifest.webmanifest"),
    ("/icon.svg", "image/svg+xml", "src/icon.svg"),
    ("/icon-192.png", "image/png", "src/icon-192.png"),
    ("/icon-512.png", "image/png", "src/icon-512.png"),
]


def main():
    web, output = sys.argv[1], sys.argv[2]
    scripts = [
        "node_modules/@xterm/xterm/lib/xterm.js",
        "node_modules/@xterm/addon-fit/lib/addon-fit.js",
        "node_modules/js-sha256/build/sha256.min.js",
        "noble",
        "src/protocol.js",
        "src/seal.js",
        "src/app.js",
    ]
    styles = ["node_modules/@xterm/xterm/css/xterm.css", "src/page.css"]
    assets = [
        ("/", "text/html; charset=utf-8", read(web, "src/index.html")),
        ("/app.js", "text/javascript; charset=utf-8",
         "".join(f"/* {name} */\n{noble_bundle(web) if name == 'noble' else without_source_map(read(web, name))}\n;\n"
                 for name in scripts)),
        ("/app.css", "text/css; charset=utf-8",
         "".join(f"/* {name} */\n{read(web, name)}\n" for name in styles)),
    ]
    assets = [(path, content_type, body.encode("utf-8"), False) for path, content_type, body in assets]
    assets += [(path, content_type, read_bytes(web, name), True) for path, content_type, name in APP_FILES]
    out = ["// Generated by scripts/web_assets.py from web/; do not edit.",
           '#include "server/web.hpp"', "", "namespace tarnwick {", "namespace {", ""]
    for index, (_, _, data, _) in enumerate(assets):
        out.append(f"const unsigned char asset{index}[{max(len(data), 1)}] = {{")
        for start in range(0, len(data), 24):
            out.append("".join(f"{b}," for b in data[start:start + 24]))
        out.append("};")
    out.append("")
    out.append("const WebAsset kAssets[] = {")
    for index, (path, content_type, body, app_file) in enumerate(assets):
        size = len(body)
        out.append(f'    {{"{path}", "{content_type}", '
                   f"std::string_view(reinterpret_cast<const char*>(asset{index}), {size}), "
                   f"{'true' if app_file else 'false'}}},")
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("std::span<const WebAsset> webAssets() { return kAssets; }")
    out.append("")
    out.append("}  // namespace tarnwick")
    text = "\n".join(out) + "\n"
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
