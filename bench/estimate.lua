-- POST /api/quote/estimate with a mid-sized food bank and one hardware line.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"numberOfFamilies":250,"numberOfVolunteers":20,"numberOfItems":1500,' ..
           '"billingFrequency":"monthly","hardware":[{"hardware_id":3,"qty":2}]}'
