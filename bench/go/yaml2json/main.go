// yaml2json converts YAML to JSON with sigs.k8s.io/yaml, the reference for
// the yaml module's expected outputs. With -cases it reads a JSON array of
// inputs on standard input and writes a JSON array of {"out","err"} records.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"os"

	"sigs.k8s.io/yaml"
)

type result struct {
	Out string `json:"out"`
	Err string `json:"err"`
}

func main() {
	cases := flag.Bool("cases", false, "read a JSON array of YAML inputs")
	flag.Parse()
	in, err := io.ReadAll(os.Stdin)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if !*cases {
		out, err := yaml.YAMLToJSON(in)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Println(string(out))
		return
	}
	var inputs []string
	if err := json.Unmarshal(in, &inputs); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	results := make([]result, len(inputs))
	for i, s := range inputs {
		out, err := yaml.YAMLToJSON([]byte(s))
		results[i].Out = string(out)
		if err != nil {
			results[i].Err = err.Error()
		}
	}
	enc := json.NewEncoder(os.Stdout)
	enc.SetIndent("", " ")
	enc.Encode(results)
}
