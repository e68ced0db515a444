// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// What a build of our Android.bp must make: the flags, dependencies and variants of the library
// and the device test, and what the file itself must say. Each failed expectation is one line.

package main

import (
	"fmt"
	"io/ioutil"
	"path/filepath"
	"regexp"
	"runtime/debug"
	"sort"
	"strings"

	"android/soong/android"

	"github.com/google/blueprint/parser"
)

// compileRules are the compile actions of one module variant, in the order the build makes them.
func compileRules(m android.TestingModule) []android.BuildParams {
	var rules []android.BuildParams
	for _, p := range m.Module().BuildParamsForTests() {
		if p.Rule != nil && strings.HasSuffix(p.Rule.String(), ".cc") {
			rules = append(rules, p)
		}
	}
	return rules
}

// compileWords is a compile action's flags with the module's own $cflags and $cppflags expanded
// (the global ${config...} ones stay names: they hold neither -Wno-error nor -O0).
func compileWords(m android.TestingModule, p android.BuildParams) []string {
	vars := m.Module().VariablesForTests()
	var words []string
	for _, w := range strings.Fields(p.Args["cFlags"]) {
		if strings.HasPrefix(w, "$") && !strings.HasPrefix(w, "${") {
			words = append(words, strings.Fields(vars[w[1:]])...)
		} else {
			words = append(words, w)
		}
	}
	return words
}

// refusedFlags: flags that weaken the library or its tests, each with why. A prefix ends in '*'.
// The platform's own headers need no warning turned off here: what they trip over is kept off
// around them, in the sources, so that no flag loosens our own code.
var refusedFlags = []struct{ flag, why string }{
	{"-w", "turns every warning off"},
	{"-Wno-error*", "turns warnings back from errors"},
	{"-Wno-*", "turns a warning off"},
	{"-U_FORTIFY_SOURCE", "turns the C library's fortification off"},
	{"-D_FORTIFY_SOURCE=0", "turns the C library's fortification off"},
	{"-D_FORTIFY_SOURCE=1", "lowers the C library's fortification"},
	{"-fno-stack-protector", "turns stack protection off"},
	{"-fstack-protector", "lowers stack protection below -strong"},
	{"-ftrivial-auto-var-init=uninitialized", "leaves variables uninitialised by default"},
	{"-O0", "turns optimisation off, and with it what _FORTIFY_SOURCE and the cost figures rely on"},
}

func refusal(word string) string {
	for _, r := range refusedFlags {
		if strings.HasSuffix(r.flag, "*") && strings.HasPrefix(word, strings.TrimSuffix(r.flag, "*")) ||
			word == r.flag {
			return word + " (" + r.why + ")"
		}
	}
	return ""
}

// effectiveFlagProblems says what a compile action's flags lose, read as the compiler reads
// them, in order: of -Werror and -Wno-error the last one wins, and any flag of refusedFlags is
// named with its reason.
func effectiveFlagProblems(words []string) []string {
	lastWerror, lastNoError := -1, -1
	var problems []string
	for i, w := range words {
		switch w {
		case "-Werror":
			lastWerror = i
		case "-Wno-error":
			lastNoError = i
		}
		if why := refusal(w); why != "" {
			problems = append(problems, why)
		}
	}
	if lastWerror < 0 || lastNoError > lastWerror {
		problems = append(problems, "warnings are not errors")
	}
	return problems
}

// includeDirs are the folders a compile action searches for headers, by -I or -isystem.
func includeDirs(words []string) []string {
	var dirs []string
	for i, w := range words {
		for _, flag := range []string{"-I", "-isystem"} {
			if w == flag && i+1 < len(words) {
				dirs = append(dirs, words[i+1])
			} else if strings.HasPrefix(w, flag) && len(w) > len(flag) && !strings.HasPrefix(w, "-isystem") {
				dirs = append(dirs, w[len(flag):])
			}
		}
	}
	return dirs
}

// bpModules parses Android.bp as Blueprint does, without the build system: for what the build
// system itself never looks at (file existence in the harness, the flags' source list).
func bpModules(bp string) ([]*parser.Module, error) {
	file, errs := parser.ParseAndEval("Android.bp", strings.NewReader(bp), parser.NewScope(nil))
	if len(errs) > 0 {
		return nil, errs[0]
	}
	var modules []*parser.Module
	for _, d := range file.Defs {
		if m, ok := d.(*parser.Module); ok {
			modules = append(modules, m)
		}
	}
	return modules, nil
}

func propertyStrings(m *parser.Module, name string) []string {
	var values []string
	for _, p := range m.Properties {
		if p.Name != name {
			continue
		}
		switch v := p.Value.(type) {
		case *parser.String:
			values = append(values, v.Value)
		case *parser.List:
			for _, e := range v.Values {
				if s, ok := e.(*parser.String); ok {
					values = append(values, s.Value)
				}
			}
		}
	}
	return values
}

func moduleName(m *parser.Module) string {
	if names := propertyStrings(m, "name"); len(names) == 1 {
		return names[0]
	}
	return m.Type
}

// cmakeWarningFlags is the OTP_WARNING_FLAGS list of CMakeLists.txt, which Android.bp's
// defaults must repeat word for word.
func cmakeWarningFlags(tree string) ([]string, error) {
	text, err := ioutil.ReadFile(filepath.Join(tree, "CMakeLists.txt"))
	if err != nil {
		return nil, err
	}
	m := regexp.MustCompile(`(?s)set\(OTP_WARNING_FLAGS\s+([^)]*)\)`).FindSubmatch(text)
	if m == nil {
		return nil, fmt.Errorf("no set(OTP_WARNING_FLAGS ...) in CMakeLists.txt")
	}
	var flags []string
	for _, line := range strings.Split(string(m[1]), "\n") {
		if i := strings.IndexByte(line, '#'); i >= 0 {
			line = line[:i]
		}
		flags = append(flags, strings.Fields(line)...)
	}
	return flags, nil
}

// treeAssertions are about Android.bp's text and the files it names, not about the build.
func treeAssertions(bp, tree string, check func(bool, string, ...interface{})) {
	modules, err := bpModules(bp)
	if err != nil {
		check(false, "Android.bp parses", err)
		return
	}
	var missing []string
	for _, m := range modules {
		for _, prop := range []string{"srcs", "version_script", "local_include_dirs", "export_include_dirs"} {
			for _, path := range propertyStrings(m, prop) {
				matches, _ := filepath.Glob(filepath.Join(tree, path))
				if len(matches) == 0 {
					missing = append(missing, moduleName(m)+" "+prop+": "+path)
				}
			}
		}
	}
	check(len(missing) == 0, "every file and folder a module names exists in the tree", missing)

	want, err := cmakeWarningFlags(tree)
	if err != nil {
		check(false, "CMakeLists.txt's warning flags", err)
		return
	}
	var got []string
	for _, m := range modules {
		if moduleName(m) == defaultsModule {
			for _, f := range propertyStrings(m, "cflags") {
				if strings.HasPrefix(f, "-W") {
					got = append(got, f)
				}
			}
		}
	}
	check(strings.Join(got, " ") == strings.Join(want, " "),
		"Android.bp's warning flags are CMakeLists.txt's OTP_WARNING_FLAGS, in order",
		"Android.bp ", got, ", CMakeLists.txt ", want)
}

// sameSet says whether `got` holds exactly `want`, in any order.
func sameSet(got []string, want ...string) bool {
	a := append([]string(nil), got...)
	b := append([]string(nil), want...)
	sort.Strings(a)
	sort.Strings(b)
	return strings.Join(a, " ") == strings.Join(b, " ")
}

// variantArch names a variant's architecture for the assertions' lines.
func variantArch(variant string) string {
	if strings.Contains(variant, "_arm64_") {
		return "arm64"
	}
	return "32-bit ARM"
}

// libraryAssertions are about one variant of the library.
func libraryAssertions(r result, variant string, check func(bool, string, ...interface{})) {
	lib := r.ctx.ModuleForTests(libraryModule, variant)
	what := " (" + variantArch(variant) + ")"
	check(lib.Module().Enabled(), "the library is enabled"+what, "enabled: false")
	if !lib.Module().Enabled() {
		return
	}
	ld := lib.Rule("ld")
	var linked []string
	for _, f := range strings.Fields(ld.Args["libFlags"] + " " + ld.Args["extraLibFlags"]) {
		linked = append(linked, filepath.Base(filepath.Dir(filepath.Dir(f)))+"/"+filepath.Base(f))
	}
	sort.Strings(linked)
	want := []string{"libc.llndk/libc.so", "liblog.llndk/liblog.so"}
	check(strings.Join(linked, " ") == strings.Join(want, " "),
		"the link line holds the liblog and libc stubs and nothing else"+what, linked)
	check(!regexp.MustCompile(`(^|\s)-l`).MatchString(ld.Args["ldFlags"]),
		"no library is named by -l on the link line"+what, ld.Args["ldFlags"])
	compiles := compileRules(lib)
	check(len(compiles) == 1, "the library is compiled from one source"+what, len(compiles), " compile actions")
	if len(compiles) == 0 {
		return
	}
	cflags := compiles[0].Args["cFlags"]
	if variant == libraryVariant {
		check(strings.Contains(cflags, "${config.ArmClangThumbCflags}") &&
			!strings.Contains(cflags, "${config.ArmClangArmCflags}"), "Thumb code"+what, cflags)
	} else {
		check(strings.Contains(cflags, "${config.Arm64ClangCflags}"), "arm64 code"+what, cflags)
	}
	libWords := compileWords(lib, compiles[0])
	problems := effectiveFlagProblems(libWords)
	check(len(problems) == 0, "the library is compiled with warnings as errors and optimised"+what, problems)
	var foreign []string
	for _, d := range includeDirs(libWords) {
		if d != "include" && d != "." && d != liblogHeaders {
			foreign = append(foreign, d)
		}
	}
	check(len(foreign) == 0, "the library sees only its own headers and liblog's"+what, foreign)
	check(strings.Contains(ld.Args["ldFlags"], "-Wl,--version-script,src/kolvar_s5k4h7_otp.map.txt"),
		"our version script is applied"+what, ld.Args["ldFlags"])
	folder := "vendor/lib"
	if variant == libraryVariant64 {
		folder = "vendor/lib64"
	}
	installed := ""
	for _, out := range lib.AllOutputs() {
		if strings.Contains(out, "/"+folder+"/") {
			installed = out
		}
	}
	check(filepath.Base(installed) == libraryFile && strings.HasSuffix(filepath.Dir(installed), folder),
		"installed as "+folder+"/"+libraryFile, installed)

}

// assertions returns one line per failed expectation about a build of our Android.bp. A panic in
// the build system's inspection code becomes a failure that says where it happened.
func assertions(r result, bp, tree string) (failures []string, passed []string) {
	check := func(ok bool, what string, detail ...interface{}) {
		if ok {
			passed = append(passed, what)
		} else {
			failures = append(failures, what+": "+fmt.Sprint(detail...))
		}
	}
	defer func() {
		if p := recover(); p != nil {
			stack := strings.Split(string(debug.Stack()), "\n")
			where := ""
			for _, l := range stack {
				if strings.Contains(l, "check_android_bp") && strings.Contains(l, ".go:") {
					where = strings.TrimSpace(l)
				}
			}
			failures = append(failures, fmt.Sprintf("the build could not be inspected: %v (at %s)", p, where))
		}
	}()
	treeAssertions(bp, tree, check)
	if modules, err := bpModules(bp); err == nil {
		for _, m := range modules {
			if moduleName(m) != testModule {
				continue
			}
			check(sameSet(propertyStrings(m, "test_suites"), "device-tests"),
				"the device test is in device-tests, which TEST_MAPPING's presubmit runs",
				propertyStrings(m, "test_suites"))
			check(sameSet(propertyStrings(m, "required"), libraryModule),
				"the device test requires the library, so that atest installs it",
				propertyStrings(m, "required"))
		}
	}
	if len(r.errs) > 0 {
		for _, e := range r.errs {
			failures = append(failures, "the build system refused it: "+e.Error())
		}
		return
	}
	check(true, "every property is known to the build system")

	variants := r.ctx.ModuleVariantsForTests(libraryModule)
	sort.Strings(variants)
	check(sameSet(variants, libraryVariant, libraryVariant64),
		"the library has two variants, 32-bit ARM and arm64 vendor shared libraries", variants)
	for _, v := range variants {
		if v == libraryVariant || v == libraryVariant64 {
			libraryAssertions(r, v, check)
		}
	}
	testVariants := r.ctx.ModuleVariantsForTests(testModule)
	sort.Strings(testVariants)
	check(sameSet(testVariants, testVariant, testVariant64),
		"the device test has two variants, 32-bit ARM and arm64, for the vendor partition",
		testVariants)
	for _, v := range testVariants {
		test := r.ctx.ModuleForTests(testModule, v)
		what := " (" + variantArch(v) + ")"
		check(test.Module().Enabled(), "the device test is enabled"+what, "enabled: false")
		if !test.Module().Enabled() {
			continue
		}
		testLd := test.Rule("ld")
		check(!strings.Contains(testLd.Args["libFlags"], libraryModule),
			"the device test loads the library by its file name and does not link it"+what,
			testLd.Args["libFlags"])
		check(strings.Contains(testLd.Args["libFlags"], "liblog.llndk"),
			"the device test links liblog's stub"+what, testLd.Args["libFlags"])
		// By its bare file name, as the camera host loads it: a path would make each ABI's test
		// open one ABI's library (/vendor/lib/ is the 32-bit one).
		var paths []string
		for _, c := range compileRules(test) {
			for _, w := range compileWords(test, c) {
				w = strings.Trim(w, "'") // the shell's quotes around the define
				if strings.HasPrefix(w, "-DOTP_LIBRARY_PATH=") {
					paths = append(paths, strings.Trim(strings.TrimPrefix(w, "-DOTP_LIBRARY_PATH="), `"\`))
				}
			}
		}
		bare := len(paths) > 0
		for _, p := range paths {
			bare = bare && p == libraryModule+".so"
		}
		check(bare, "the device test loads the library by its bare file name"+what, paths)
		var flagProblems []string
		for _, c := range compileRules(test) {
			for _, p := range effectiveFlagProblems(compileWords(test, c)) {
				flagProblems = append(flagProblems, c.Input.String()+": "+p)
			}
		}
		check(len(flagProblems) == 0,
			"the device test is compiled with warnings as errors and optimised"+what, flagProblems)
	}
	return
}

// productAssertions are about the module on a product other than the one it is made for.
func productAssertions(r result) (failures []string, passed []string) {
	if len(r.errs) > 0 {
		for _, e := range r.errs {
			failures = append(failures, "64-bit-only product: the build system refused it: "+e.Error())
		}
		return
	}
	enabled := func(name string) []string {
		var on []string
		for _, v := range r.ctx.ModuleVariantsForTests(name) {
			if r.ctx.ModuleForTests(name, v).Module().Enabled() {
				on = append(on, v)
			}
		}
		return on
	}
	lib, test := enabled(libraryModule), enabled(testModule)
	// A product without 32-bit ARM builds the arm64 library and device test alone; the build
	// system would switch a 32-bit-only module off there without a word.
	what := "a 64-bit-only product builds the arm64 library and device test, and nothing 32-bit"
	if strings.Join(lib, " ") == libraryVariant64 && strings.Join(test, " ") == testVariant64 {
		passed = append(passed, what)
	} else {
		failures = append(failures, fmt.Sprintf("%s: library %v, device test %v", what, lib, test))
	}
	return
}
