// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// Runs our Android.bp through the platform build system's own module code and checks what it makes.
//
// The code is Debian's snapshot of Soong and Blueprint (golang-android-soong-dev, October 2020,
// between Android 11 and 12), driven through its own cc test harness (cc/testing.go): the real
// module factories, the arch, image (vendor/system), link and STL mutators and the build-action
// generation, against mock platform modules declared here the way the platform tree declares
// them. It cannot prove what later trees changed: newer properties, newer flag checks, the
// prebuilt clang's own behaviour, or the real libc/liblog symbol lists.
//
// Usage:
//
//	check_android_bp check TREE           every assertion, then the table of broken copies
//	check_android_bp commands TREE OUT    writes OUT/build.ninja and OUT/targets.txt for the
//	                                      platform-shaped artifact (see build_artifact.py)
package main

import (
	"fmt"
	"io/ioutil"
	"os"
	"path/filepath"
	"regexp"
	"runtime/debug"
	"sort"
	"strings"

	"android/soong/android"
	"android/soong/cc"

	"github.com/google/blueprint/parser"
	"github.com/google/blueprint/proptools"
)

const (
	libraryModule = "com.zanthe.eeprom.kolvar_s5k4h7_otp"
	testModule    = "kolvar_s5k4h7_otp_device_test"
	libraryFile   = libraryModule + ".so"
	liblogHeaders = "system/logging/liblog/include"
	gtestHeaders  = "external/googletest/googletest/include"
	gmockHeaders  = "external/googletest/googlemock/include"
	// The variants of a vendor library on an arm64 device with a 32-bit secondary arch: 32-bit
	// ARM and arm64; the VNDK version is the platform's, 32 here.
	libraryVariant   = "android_vendor.32_arm_armv7-a-neon_shared"
	testVariant      = "android_vendor.32_arm_armv7-a-neon"
	libraryVariant64 = "android_vendor.32_arm64_armv8-a_shared"
	testVariant64    = "android_vendor.32_arm64_armv8-a"
	defaultsModule   = "kolvar_s5k4h7_otp_defaults"
)

// Declared as the platform tree declares them: liblog is an LLNDK library (a cc_library with
// stubs and an llndk_library of the same name, exporting its headers from where the tree keeps
// them); GoogleTest is available to vendor modules and exports its headers with -I from
// external/googletest; libcutils, libutils and libbase are VNDK libraries and
// libhardware_headers a vendor-available header library, so that a vendor engineer's dependency
// on one of them is built as a real tree builds it and refused by our own assertions, not by a
// missing module. The harness itself mocks libc, libm, libdl, libc++ and the crt objects.
const platformMocks = `
cc_library {
    name: "liblog",
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
    stubs: { versions: ["29", "30"] },
    export_include_dirs: ["system/logging/liblog/include"],
}
llndk_library {
    name: "liblog",
    symbol_file: "",
    export_include_dirs: ["system/logging/liblog/include"],
}
cc_library_static {
    name: "libgtest",
    vendor_available: true,
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
    export_include_dirs: [
        "external/googletest/googletest/include",
        "external/googletest/googlemock/include",
    ],
}
cc_library_static {
    name: "libgtest_main",
    vendor_available: true,
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library {
    name: "libcutils",
    vendor_available: true,
    vndk: { enabled: true, support_system_process: true },
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library {
    name: "libutils",
    vendor_available: true,
    vndk: { enabled: true, support_system_process: true },
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library {
    name: "libbase",
    vendor_available: true,
    vndk: { enabled: true, support_system_process: true },
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
cc_library_headers {
    name: "libhardware_headers",
    vendor_available: true,
    export_include_dirs: ["hardware/libhardware/include"],
}
cc_library {
    name: "libcamera_metadata_system_only",
    no_libcrt: true,
    nocrt: true,
    system_shared_libs: [],
    stl: "none",
}
`

type result struct {
	ctx  *android.TestContext
	errs []error
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "check_android_bp: "+format+"\n", args...)
	os.Exit(2)
}

// treeFiles gives the harness every file the modules may name, except Android.bp itself, whose
// text (with the mocks) is passed separately: a copy in the file system would replace it.
func treeFiles(tree string) map[string][]byte {
	fs := map[string][]byte{
		// Where the tree keeps the headers the mocks export; the commands are run with Debian's
		// copies of them, or a release's (compile_against_headers.py).
		liblogHeaders + "/android/log.h":                   nil,
		gtestHeaders + "/gtest/gtest.h":                    nil,
		gmockHeaders + "/gmock/gmock.h":                    nil,
		"hardware/libhardware/include/hardware/hardware.h": nil,
	}
	for _, dir := range []string{"src", "include", "tests", "host_harness", "otp_image"} {
		_ = filepath.Walk(filepath.Join(tree, dir), func(path string, info os.FileInfo, err error) error {
			if err != nil || info.IsDir() {
				return nil
			}
			rel, _ := filepath.Rel(tree, path)
			data, _ := ioutil.ReadFile(path)
			fs[rel] = data
			return nil
		})
	}
	return fs
}

// product is the shape of the device a build is for.
type product int

const (
	// arm64 with a 32-bit ARM secondary architecture: the phones the library was made for.
	product32And64 product = iota
	// arm64 alone, as more and more current devices ship.
	product64Only
)

func run(buildDir, bp string, fs map[string][]byte, shape product) result {
	if err := os.MkdirAll(buildDir, 0o755); err != nil {
		fail("%v", err)
	}
	config := cc.TestConfig(buildDir, android.Android, nil, bp+platformMocks, fs)
	config.TestProductVariables.DeviceVndkVersion = proptools.StringPtr("current")
	config.TestProductVariables.Platform_vndk_version = proptools.StringPtr("32")
	sdk := 32
	config.TestProductVariables.Platform_sdk_version = &sdk
	if shape == product64Only {
		var targets []android.Target
		for _, t := range config.Targets[android.Android] {
			if t.Arch.ArchType == android.Arm64 {
				targets = append(targets, t)
			}
		}
		config.Targets[android.Android] = targets
		config.TestProductVariables.DeviceSecondaryArch = proptools.StringPtr("")
		config.TestProductVariables.DeviceSecondaryArchVariant = proptools.StringPtr("")
	}
	ctx := cc.CreateTestContext()
	ctx.Register(config)
	if _, errs := ctx.ParseFileList(".", []string{"Android.bp"}); len(errs) > 0 {
		return result{ctx, errs}
	}
	_, errs := ctx.PrepareBuildActions(config)
	return result{ctx, errs}
}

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

func check(tree string) int {
	text, err := ioutil.ReadFile(filepath.Join(tree, "Android.bp"))
	if err != nil {
		fail("%v", err)
	}
	bp := string(text)
	fs := treeFiles(tree)
	scratch, err := ioutil.TempDir("", "check_android_bp")
	if err != nil {
		fail("%v", err)
	}
	defer os.RemoveAll(scratch)

	failures, passed := assertions(run(filepath.Join(scratch, "ours"), bp, fs, product32And64), bp, tree)
	f64, p64 := productAssertions(run(filepath.Join(scratch, "64-only"), bp, fs, product64Only))
	failures, passed = append(failures, f64...), append(passed, p64...)
	for _, p := range passed {
		fmt.Println("ok   " + p)
	}
	for _, f := range failures {
		fmt.Println("FAIL " + f)
	}
	bad := len(failures)
	for i, b := range brokenCopies {
		broken, err := b.edited(bp)
		if err != nil {
			// Our own table's fault, never a refusal of the user's file.
			fmt.Printf("FAIL the check's own broken copy (%s) cannot be made: %v\n", b.name, err)
			bad++
			continue
		}
		r := run(filepath.Join(scratch, fmt.Sprint("broken", i)), broken, fs, product32And64)
		got, _ := assertions(r, broken, tree)
		matched := ""
		re := regexp.MustCompile(b.wantErr)
		for _, g := range got {
			if re.MatchString(g) {
				matched = g
				break
			}
		}
		if matched != "" {
			fmt.Printf("ok   a broken copy is refused (%s): %s\n", b.name, firstLine(matched))
		} else {
			fmt.Printf("FAIL a broken copy is not refused as expected (%s): want /%s/, got %q\n",
				b.name, b.wantErr, got)
			bad++
		}
	}
	if bad > 0 {
		fmt.Printf("%d failed\n", bad)
		return 1
	}
	fmt.Println("all checks passed")
	return 0
}

func firstLine(s string) string {
	if i := strings.IndexByte(s, '\n'); i >= 0 {
		return s[:i]
	}
	return s
}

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

func main() {
	switch {
	case len(os.Args) == 3 && os.Args[1] == "check":
		os.Exit(check(os.Args[2]))
	case len(os.Args) == 4 && os.Args[1] == "commands":
		os.Exit(commands(os.Args[2], os.Args[3]))
	default:
		fmt.Fprintln(os.Stderr, "usage: check_android_bp check TREE | commands TREE OUT")
		os.Exit(2)
	}
}
