// SPDX-License-Identifier: LicenseRef-Zanthe-Proprietary
// The platform's modules as a tree declares them, and a run of the build system over our
// Android.bp with them, for one shape of device.

package main

import (
	"io/ioutil"
	"os"
	"path/filepath"

	"android/soong/android"
	"android/soong/cc"

	"github.com/google/blueprint/proptools"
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
