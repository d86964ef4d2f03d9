// Renders the text of bench/gotmpl_bench.cc with Go's text/template and
// prints the throughput, for comparison with the C++ engine.
// Run: GO111MODULE=off go run bench/go/gotmpl/main.go
package main

import (
	"fmt"
	"strconv"
	"strings"
	"text/template"
	"time"
)

type extensionMetaData struct {
	ImageRegistry string
	Namespace     string
}

func manifestText(objects int) string {
	var b strings.Builder
	for i := 0; i < objects; i++ {
		b.WriteString("---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm-" + strconv.Itoa(i) +
			"\n  namespace: {{ .Namespace }}\ndata:\n" +
			"  image: {{ printf \"%s/app:%s\" .ImageRegistry \"1.2\" }}\n" +
			"{{- if eq .Namespace \"prod\" }}\n  replicas: \"3\"\n{{- end }}\n")
	}
	return b.String()
}

func main() {
	text := manifestText(1000)
	data := extensionMetaData{"registry.example.com", "prod"}
	const rounds = 200
	var bytes int
	start := time.Now()
	for i := 0; i < rounds; i++ {
		t := template.Must(template.New("extension").Parse(text))
		var b strings.Builder
		if err := t.Execute(&b, data); err != nil {
			panic(err)
		}
		bytes += b.Len()
	}
	elapsed := time.Since(start)
	fmt.Printf("parse+execute: %.1f MB/s (%d bytes per run, %v per run)\n",
		float64(bytes)/elapsed.Seconds()/1e6, bytes/rounds, elapsed/rounds)
}
