// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The commands mode: the build actions the build system generates for our module, for the
// platform-shaped artifact that build_artifact.py links.

package main

import (
	"io/ioutil"
	"os"
	"path/filepath"
	"strings"
)

// commands writes the build.ninja the harness generates for our module and the paths a build
// from it needs, one "key value" per line.
func commands(tree, out string) int {
	text, err := ioutil.ReadFile(filepath.Join(tree, "Android.bp"))
	if err != nil {
		fail("%v", err)
	}
	out, _ = filepath.Abs(out)
	if err := os.MkdirAll(out, 0o755); err != nil {
		fail("%v", err)
	}
	r := run(filepath.Join(out, "soong"), string(text), treeFiles(tree), product32And64)
	if len(r.errs) > 0 {
		fail("the build system refused Android.bp: %v", r.errs)
	}
	ninja, err := os.Create(filepath.Join(out, "build.ninja"))
	if err != nil {
		fail("%v", err)
	}
	if err := r.ctx.WriteBuildFile(ninja); err != nil {
		fail("%v", err)
	}
	ninja.Close()
	var lines []string
	// The 32-bit variant's keys are bare; the arm64 one's end in "64".
	for _, v := range []struct{ library, test, suffix string }{
		{libraryVariant, testVariant, ""}, {libraryVariant64, testVariant64, "64"}} {
		add := func(key, value string) { lines = append(lines, key+v.suffix+" "+value) }
		lib := r.ctx.ModuleForTests(libraryModule, v.library)
		ld := lib.Rule("ld")
		add("object", compileRules(lib)[0].Output.String())
		add("library", ld.Output.String())
		add("crtbegin", ld.Args["crtBegin"])
		add("crtend", ld.Args["crtEnd"])
		for _, f := range strings.Fields(ld.Args["libFlags"]) {
			add("stub", f)
		}
		for _, in := range ld.Inputs {
			add("link_input", in.String())
		}
		// The device test's objects, for the compile check against each release's headers.
		test := r.ctx.ModuleForTests(testModule, v.test)
		for _, c := range compileRules(test) {
			add("test_object", c.Output.String())
		}
	}
	if err := ioutil.WriteFile(filepath.Join(out, "targets.txt"), []byte(strings.Join(lines, "\n")+"\n"), 0o644); err != nil {
		fail("%v", err)
	}
	return 0
}
