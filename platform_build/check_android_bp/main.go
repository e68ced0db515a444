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
	"sort"
	"strings"

	"android/soong/android"
	"android/soong/cc"

	"github.com/google/blueprint/proptools"
)

const (
	libraryModule = "com.zanthe.eeprom.kolvar_s5k4h7_otp"
	testModule    = "kolvar_s5k4h7_otp_device_test"
	libraryFile   = libraryModule + ".so"
	liblogHeaders = "system/logging/liblog/include"
	// The one variant a 32-bit-only vendor library has on an arm64 device with a 32-bit
	// secondary arch; the VNDK version is the platform's, 32 here.
	libraryVariant = "android_vendor.32_arm_armv7-a-neon_shared"
	testVariant    = "android_vendor.32_arm_armv7-a-neon"
)

// Declared as the platform tree declares them: liblog is an LLNDK library (a cc_library with
// stubs and an llndk_library of the same name, exporting its headers from where the tree keeps
// them), and GoogleTest is available to vendor modules.
// The harness itself mocks libc, libm, libdl, libc++ and the crt objects.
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
		// Where the tree keeps liblog's header; the commands are run with Debian's copy of it.
		liblogHeaders + "/android/log.h": nil,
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

func run(buildDir, bp string, fs map[string][]byte) result {
	if err := os.MkdirAll(buildDir, 0o755); err != nil {
		fail("%v", err)
	}
	config := cc.TestConfig(buildDir, android.Android, nil, bp+platformMocks, fs)
	config.TestProductVariables.DeviceVndkVersion = proptools.StringPtr("current")
	config.TestProductVariables.Platform_vndk_version = proptools.StringPtr("32")
	sdk := 32
	config.TestProductVariables.Platform_sdk_version = &sdk
	ctx := cc.CreateTestContext()
	ctx.Register(config)
	if _, errs := ctx.ParseFileList(".", []string{"Android.bp"}); len(errs) > 0 {
		return result{ctx, errs}
	}
	_, errs := ctx.PrepareBuildActions(config)
	return result{ctx, errs}
}

// assertions returns one line per failed expectation about a build of our Android.bp.
func assertions(r result) (failures []string, passed []string) {
	check := func(ok bool, what string, detail ...interface{}) {
		if ok {
			passed = append(passed, what)
		} else {
			failures = append(failures, what+": "+fmt.Sprint(detail...))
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
	check(len(variants) == 1 && variants[0] == libraryVariant,
		"the library has exactly one variant, the 32-bit ARM vendor shared library", variants)
	if len(variants) != 1 || variants[0] != libraryVariant {
		return
	}
	lib := r.ctx.ModuleForTests(libraryModule, libraryVariant)
	ld := lib.Rule("ld")
	var linked []string
	for _, f := range strings.Fields(ld.Args["libFlags"] + " " + ld.Args["extraLibFlags"]) {
		linked = append(linked, filepath.Base(filepath.Dir(filepath.Dir(f)))+"/"+filepath.Base(f))
	}
	sort.Strings(linked)
	want := []string{"libc.llndk/libc.so", "liblog.llndk/liblog.so"}
	check(strings.Join(linked, " ") == strings.Join(want, " "),
		"the link line holds the liblog and libc stubs and nothing else", linked)
	check(!regexp.MustCompile(`(^|\s)-l`).MatchString(ld.Args["ldFlags"]),
		"no library is named by -l on the link line", ld.Args["ldFlags"])
	cflags := lib.Rule("cc").Args["cFlags"]
	check(strings.Contains(cflags, "${config.ArmClangThumbCflags}") &&
		!strings.Contains(cflags, "${config.ArmClangArmCflags}"), "Thumb code", cflags)
	check(strings.Contains(ld.Args["ldFlags"], "-Wl,--version-script,src/kolvar_s5k4h7_otp.map.txt"),
		"our version script is applied", ld.Args["ldFlags"])
	installed := ""
	for _, out := range lib.AllOutputs() {
		if strings.Contains(out, "/vendor/lib/") {
			installed = out
		}
	}
	check(filepath.Base(installed) == libraryFile && strings.HasSuffix(filepath.Dir(installed), "vendor/lib"),
		"installed as vendor/lib/"+libraryFile, installed)

	testVariants := r.ctx.ModuleVariantsForTests(testModule)
	check(len(testVariants) == 1 && testVariants[0] == testVariant,
		"the device test has exactly one variant, 32-bit ARM for the vendor partition", testVariants)
	if len(testVariants) == 1 {
		test := r.ctx.ModuleForTests(testModule, testVariants[0])
		testLd := test.Rule("ld")
		check(!strings.Contains(testLd.Args["libFlags"], libraryModule),
			"the device test loads the library by its file name and does not link it", testLd.Args["libFlags"])
		check(strings.Contains(testLd.Args["libFlags"], "liblog.llndk"),
			"the device test links liblog's stub", testLd.Args["libFlags"])
	}
	return
}

type brokenCopy struct {
	name    string
	edit    func(bp string) string
	wantErr string // a pattern the build system's error or our assertion must match
}

func replaceOnce(old, new string) func(string) string {
	return func(bp string) string {
		if !strings.Contains(bp, old) {
			fail("the broken copy cannot be made: %q is not in Android.bp", old)
		}
		return strings.Replace(bp, old, new, 1)
	}
}

var brokenCopies = []brokenCopy{
	{"a misspelt property", replaceOnce(`compile_multilib: "32",`, `compile_multilb: "32",`),
		`unrecognized property "compile_multilb"`},
	{"stl dropped", replaceOnce(`stl: "none",`, ``),
		`link line holds the liblog and libc stubs and nothing else.*libc\+\+`},
	{"system_shared_libs dropped", replaceOnce(`system_shared_libs: ["libc"],`, ``),
		`link line holds the liblog and libc stubs and nothing else.*libdl`},
	{"compile_multilib dropped", replaceOnce(`compile_multilib: "32",`, ``),
		`instruction_set: thumb is not a supported instruction set|exactly one variant.*arm64`},
	{"a dependency on a system-only library",
		replaceOnce(`shared_libs: ["liblog"],`, `shared_libs: ["liblog", "libcamera_metadata_system_only"],`),
		`dependency "libcamera_metadata_system_only".*missing variant`},
	{"a multi-word flag", replaceOnce(`"-Wshadow",`, `"-Wshadow -Wundef",`),
		"Bad flag: `-Wshadow -Wundef` is not an allowed multi-word flag"},
	{"a forbidden flag", replaceOnce(`"-Wshadow",`, `"-Weverything",`),
		`-Weverything is not allowed in Android.bp files`},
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

	failures, passed := assertions(run(filepath.Join(scratch, "ours"), bp, fs))
	for _, p := range passed {
		fmt.Println("ok   " + p)
	}
	for _, f := range failures {
		fmt.Println("FAIL " + f)
	}
	bad := len(failures)
	for i, b := range brokenCopies {
		r := run(filepath.Join(scratch, fmt.Sprint("broken", i)), b.edit(bp), fs)
		got, _ := assertions(r)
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
	r := run(filepath.Join(out, "soong"), string(text), treeFiles(tree))
	if len(r.errs) > 0 {
		fail("the build system refused Android.bp: %v", r.errs)
	}
	lib := r.ctx.ModuleForTests(libraryModule, libraryVariant)
	ld := lib.Rule("ld")
	compile := lib.Rule("cc")
	ninja, err := os.Create(filepath.Join(out, "build.ninja"))
	if err != nil {
		fail("%v", err)
	}
	if err := r.ctx.WriteBuildFile(ninja); err != nil {
		fail("%v", err)
	}
	ninja.Close()
	var lines []string
	add := func(key, value string) { lines = append(lines, key+" "+value) }
	add("object", compile.Output.String())
	add("library", ld.Output.String())
	add("crtbegin", ld.Args["crtBegin"])
	add("crtend", ld.Args["crtEnd"])
	for _, f := range strings.Fields(ld.Args["libFlags"]) {
		add("stub", f)
	}
	for _, in := range ld.Inputs {
		add("link_input", in.String())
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
