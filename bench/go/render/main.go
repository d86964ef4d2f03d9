// render measures what quillon's render_bench measures, with Go's
// text/template and sigs.k8s.io/yaml: render the objects text of the input
// file, cut it at "\n---", convert each piece to JSON and decode it. It
// prints the throughput in MB/s of input, over the CPU time of the process
// (all threads, so the collector's work counts too).
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"syscall"
	"text/template"
	"time"

	"sigs.k8s.io/yaml"
)

type extensionMetaData struct {
	ImageRegistry string
	Namespace     string
}

func renderAndDecode(objects string) ([]map[string]interface{}, error) {
	t, err := template.New("extension").Parse(objects)
	if err != nil {
		return nil, err
	}
	var buf bytes.Buffer
	if err := t.Execute(&buf, extensionMetaData{"registry.quillon.dev", "team-a"}); err != nil {
		return nil, err
	}
	var out []map[string]interface{}
	for _, piece := range strings.Split(buf.String(), "\n---") {
		if strings.TrimSpace(piece) == "" {
			continue
		}
		j, err := yaml.YAMLToJSON([]byte(piece))
		if err != nil {
			return nil, err
		}
		var obj map[string]interface{}
		if err := json.Unmarshal(j, &obj); err != nil {
			return nil, err
		}
		if k, _ := obj["kind"].(string); k == "" {
			return nil, fmt.Errorf("missing kind")
		}
		out = append(out, obj)
	}
	return out, nil
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Nano()+ru.Stime.Nano()) / 1e9
}

func main() {
	input, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	text := string(input)
	startCPU, start := cpuSeconds(), time.Now()
	iterations := 0
	for time.Since(start) < 3*time.Second {
		if _, err := renderAndDecode(text); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		iterations++
	}
	cpu := cpuSeconds() - startCPU
	fmt.Printf("%.2f\n", float64(len(input)*iterations)/cpu/1e6)
}
